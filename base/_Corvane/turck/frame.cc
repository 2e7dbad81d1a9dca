// The Turck byte formats; see frame.hh.
#include "_Corvane/turck/frame.hh"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace turck::frame {
namespace {

// Entry i is i with its eight bits mirrored: 0x01 maps to 0x80 and 0x06 to 0x60.
std::array<std::uint8_t, 256> makeReflectTable() {
    std::array<std::uint8_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned r = 0;
        for (unsigned b = 0; b < 8; ++b)
            if (i & (1u << b)) r |= 1u << (7 - b);
        table[i] = static_cast<std::uint8_t>(r);
    }
    return table;
}

// Low byte first: 300 is written as 2C 01. Bits above the sixteenth are cut off silently, so
// length fields are range-checked before they come here.
void putLe16(Bytes &out, std::size_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}

// The checksum is computed over out before putLe16 adds to it, so it covers all bytes so far but
// not itself. It must be the last step of building a frame.
void appendCrc(Bytes &out) { putLe16(out, crc16(out)); }

void checkByte(long v, const char *what) {
    if (v < 0 || v > 255) throw std::overflow_error(std::string(what) + " does not fit in one byte");
}

}  // namespace

const std::array<std::uint8_t, 256> &reflectTable() {
    // Built on the first call; the language guarantees that concurrent first calls initialise it
    // once.
    static const std::array<std::uint8_t, 256> table = makeReflectTable();
    return table;
}

// Mirrors the lowest width bits and drops those above: width 16 turns 0x0001 into 0x8000. The
// width must not exceed 64.
std::uint64_t reflectBits(unsigned width, std::uint64_t value) {
    std::uint64_t r = 0;
    for (unsigned b = 0; b < width && b < 64; ++b)
        if (value & (std::uint64_t{1} << b)) r |= std::uint64_t{1} << (width - 1 - b);
    return r;
}

// CRC-16 with polynomial 0x1021 and start value 0xFFFF in reflected form, reached by mirroring
// each input byte and the final value around a left-shifting loop. Empty input gives 0xFFFF.
std::uint16_t crc16(View data) {
    const auto &table = reflectTable();
    unsigned crc = 0xFFFF;
    for (std::uint8_t b : data) {
        crc ^= static_cast<unsigned>(table[b]) << 8;
        for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) : (crc << 1);
        crc &= 0xFFFF;
    }
    return static_cast<std::uint16_t>(reflectBits(16, crc));
}

Bytes request(std::uint8_t idx, View gom, std::uint8_t port, View data) {
    Bytes out{kHead, idx};
    if (gom.empty()) {
        out.push_back(kPlainReqId);
        putLe16(out, 0);
    } else {
        std::size_t dlen = data.empty() ? 1 : data.size();
        // Counts everything from the gom to the end of the data: 3 + 1 + 1 + 1 + 2 = 8 plus the
        // data, which presumes a three-byte gom. Four data bytes give rlen 12 and dlen 4; without
        // data the fields hold 8 and 1.
        std::size_t rlen = data.empty() ? 8 : 8 + data.size();
        if (rlen > 0xFFFF) throw std::overflow_error("data too long for the frame's length field");
        out.push_back(kGomReqId);
        putLe16(out, rlen);
        out.insert(out.end(), gom.begin(), gom.end());
        out.push_back(0);
        out.push_back(port);
        out.push_back(0);
        putLe16(out, dlen);
        out.insert(out.end(), data.begin(), data.end());
    }
    appendCrc(out);
    return out;
}

// The order of the checks matters: the size test makes the header and checksum bytes readable, and
// the length test makes the last two bytes the checksum. contentLen is set on success alone.
Reply checkReply(std::uint8_t idx, View data, bool hasGom) {
    Reply r;
    if (data.size() <= 6) {
        r.error = ReplyError::Underrun;
        return r;
    }
    if (data[0] != kHead || data[1] != idx || data[2] != (hasGom ? kGomReplyId : kPlainReplyId)) {
        r.error = ReplyError::Head;
        return r;
    }
    std::size_t n = data[3] | (static_cast<std::size_t>(data[4]) << 8);
    if (data.size() != n + kReplyOverhead) {
        r.error = ReplyError::Length;
        return r;
    }
    std::uint16_t crc = crc16(data.first(data.size() - 2));
    // Stored before the comparison, so the expected bytes are available to the caller on a
    // checksum error too.
    r.expectedCrc = {static_cast<std::uint8_t>(crc & 0xFF), static_cast<std::uint8_t>(crc >> 8)};
    if (data[data.size() - 2] != r.expectedCrc[0] || data[data.size() - 1] != r.expectedCrc[1]) {
        r.error = ReplyError::Crc;
        return r;
    }
    r.contentLen = n;
    return r;
}

// 0 means that the length is not known yet and more bytes are needed. Data with a foreign first
// byte counts as complete at its present size, so nobody waits for a length it does not contain.
std::size_t expectedReplyLength(View data) {
    if (!data.empty() && data[0] != kHead) return data.size();
    if (data.size() < 5) return 0;
    return (data[3] | (static_cast<std::size_t>(data[4]) << 8)) + kReplyOverhead;
}

Bytes isduBlock(long wirePort, long index, long subIdx, View id, View data) {
    checkByte(wirePort, "port");
    checkByte(subIdx, "subindex");
    if (index < 0 || index > 0xFFFF) throw std::overflow_error("index does not fit in two bytes");
    Bytes out{0x08, static_cast<std::uint8_t>(wirePort), 0xFE, 0x4A};
    out.insert(out.end(), id.begin(), id.end());
    // The index goes high byte first, unlike the frame lengths: 0x1234 becomes 12 34.
    out.push_back(static_cast<std::uint8_t>(index >> 8));
    out.push_back(static_cast<std::uint8_t>(index & 0xFF));
    out.push_back(static_cast<std::uint8_t>(subIdx));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Bytes httpRequest(View gom, View data, long write) {
    checkByte(write, "write");
    // The 12 counts the bytes from the gom up to the data: 3 + 5 + 2 + 2, again for a three-byte
    // gom.
    if (data.size() + 12 > 0xFFFF) throw std::overflow_error("data too long for the request's length field");
    Bytes out{0x08};
    putLe16(out, data.size() + 12);
    out.push_back(static_cast<std::uint8_t>(write));
    out.insert(out.end(), 3, 0);
    out.insert(out.end(), gom.begin(), gom.end());
    out.insert(out.end(), 5, 0);
    putLe16(out, data.size());
    out.insert(out.end(), 2, 0);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Without a zero byte the whole view is returned. The result borrows the input's memory.
View untilZero(View data) {
    auto end = std::find(data.begin(), data.end(), std::uint8_t{0});
    return data.first(static_cast<std::size_t>(end - data.begin()));
}

std::string dottedReverse(View data) {
    std::string out;
    // The last byte comes first: bytes 1, 2 give "2.1".
    for (std::size_t i = data.size(); i-- > 0;) {
        out += std::to_string(data[i]);
        if (i) out += '.';
    }
    return out;
}

std::string macText(View data, bool reverse) {
    std::string out;
    char buf[4];
    for (std::size_t k = 0; k < data.size(); ++k) {
        std::uint8_t b = reverse ? data[data.size() - 1 - k] : data[k];
        std::snprintf(buf, sizeof buf, "%02x", b);
        if (k) out += ':';
        out += buf;
    }
    return out;
}

Bytes discoveryBroadcast() {
    Bytes out{0x5E, 0x13, 0x06, 0x03, 0x02, 0x01, 0x01};
    out.resize(64, 0);
    return out;
}

Bytes discoveryDirected(View mac) {
    Bytes out{0x5E, 0x13, 0x06, 0x03, 0x04, 0x01, 0x0C};
    // Fixes the MAC at offset 20. With six bytes of MAC and 115 zeros, the 0x2D lands at 141 and
    // the whole frame is 255 bytes long.
    out.resize(20, 0);
    out.insert(out.end(), mac.begin(), mac.end());
    out.insert(out.end(), 115, 0);
    out.push_back(0x2D);
    for (std::uint8_t b : {0x00, 0x01, 0x00, 0x00, 0x00, 0x6C}) out.push_back(b);
    out.insert(out.end(), 107, 0);
    return out;
}

Discovery decodeDiscovery(View data) {
    Discovery d;
    // The exact length must be confirmed first, since the fixed offsets below are not checked
    // again.
    if (data.size() != kDiscoveryReplyLen) {
        d.error = DiscoveryError::Length;
        return d;
    }
    static const std::uint8_t head[] = {0x5E, 0x13, 0x06, 0x03, 0x04};
    if (!std::equal(std::begin(head), std::end(head), data.begin())) {
        d.error = DiscoveryError::Head;
        return d;
    }
    d.ip = dottedReverse(data.subspan(8, 4));
    d.mac = macText(data.subspan(20, 6), false);
    // The field runs from 44 to 140 and ends right before the rid byte at 141; a name that fills
    // it needs no terminator.
    d.masterName = untilZero(data.subspan(44, 97));
    d.stationName = untilZero(data.subspan(148));
    d.rid = data[141];
    return d;
}

}  // namespace turck::frame
