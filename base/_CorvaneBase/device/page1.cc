/*
 * Turns integer entries of a parameter page into times, lengths, texts and IDs, and a bit count
 * back into a length byte. decodePage1 checks the page size first, then gives single positions to
 * the byte decoders and ranges to bigEndianNumber. The functions share no state, and input they
 * refuse is reported by exception.
 */
#include "_CorvaneBase/device/page1.hh"

#include <algorithm>
#include <cstdio>

namespace corvanebase::pure {

CycleTime decodeCycleTime(std::int64_t byte) {
    CycleTime ct;
    if (byte == 0) {
        ct.text = "none";
        return ct;
    }
    const std::int64_t m = byte & 0x3F;
    const std::int64_t base = (byte >> 6) & 3;
    if (base > 2) {
        ct.kind = CycleTime::Kind::Reserved;
        ct.ms = -1;
        ct.text = "invalid (" + std::to_string(byte) + ")";
        return ct;
    }
    const double md = static_cast<double>(m);
    ct.kind = CycleTime::Kind::Defined;
    // The three ranges join without overlap: 0.1 to 6.3, 6.4 to 31.6 and 32 to 132.8 ms. Byte 0x44
    // has base 1 and multiplier 4, so 6.4 + 1.6 gives "8.0ms".
    ct.ms = base == 0 ? 0.1 * md : base == 1 ? 6.4 + 0.4 * md : 32 + 1.6 * md;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1fms", ct.ms);
    ct.text = buf;
    return ct;
}

std::string decodeRevision(std::int64_t byte) {
    return std::to_string(byte >> 4) + "." + std::to_string(byte & 0x0F);
}

PdLength decodePdLength(std::int64_t byte) {
    PdLength pd;
    const std::int64_t len = byte & 0x1F;
    if ((byte & 0x80) > 0) {
        pd.byteLength = len + 1;
        pd.type = std::to_string(pd.byteLength) + " octets";
        pd.bitLength = 8 * pd.byteLength;
    } else if (len > 0) {
        pd.byteLength = (len + 7) / 8;
        pd.type = std::to_string(len) + " bits";
        pd.bitLength = len;
    } else {
        pd.type = "none";
    }
    pd.sioSupported = (byte & 0x40) > 0;
    return pd;
}

std::uint8_t encodePdLength(std::int64_t bits, bool sio) {
    if (bits < 0 || bits > 256) throw std::out_of_range("process data length must be 0 to 256 bits");
    if (bits == 0) return 0;
    // The octet form stores the count less one: 17 bits need 3 octets and give 0x82, which decodes
    // as 24 bits. The largest code, 256 bits with SIO, is 0xDF and still fits the byte.
    std::int64_t code = bits <= 16 ? bits : 0x80 + ((bits + 7) / 8 - 1);
    if (sio) code += 0x40;
    return static_cast<std::uint8_t>(code);
}

std::uint32_t bigEndianNumber(std::span<const std::int64_t> bytes) {
    std::uint32_t v = 0;
    for (std::int64_t b : bytes) {
        if (b < 0 || b > 255) throw std::domain_error("bytes must be in range(0, 256)");
        v = (v << 8) | static_cast<std::uint32_t>(b);
    }
    return v;
}

Page1 decodePage1(std::span<const std::int64_t> page) {
    if (page.size() < 7) throw std::out_of_range("direct parameter page 1 too short");
    Page1 p;
    p.pdIn = decodePdLength(page[5]);
    p.pdOut = decodePdLength(page[6]);
    p.masterCycleTime = decodeCycleTime(page[1]);
    // Clamping both ends lets a short page through: with 8 entries the vendor ID comes from
    // position 7 alone and the device ID is 0.
    auto part = [&](std::size_t from, std::size_t to) {
        from = std::min(from, page.size());
        to = std::min(to, page.size());
        return page.subspan(from, to - from);
    };
    p.deviceId = bigEndianNumber(part(9, 12));
    p.vendorId = bigEndianNumber(part(7, 9));
    p.revision = decodeRevision(page[4]);
    p.minCycleTime = decodeCycleTime(page[2]);
    p.mseqCapability = page[3];
    return p;
}

}  // namespace corvanebase::pure
