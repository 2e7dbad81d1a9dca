// TMG over UDP: reply check, datagram sorting and the decoders of master information
// and discovery answers.
#include "_Corvane/tmg/ip_codec.hh"

#include <cstdio>

namespace tmgudp {
namespace {

// Works on byte spans without keeping state: received data is sorted, checked and cut into fields,
// and requests are built as bytes or hex text. Bad input is reported by exception, or by a Kind
// when sorting. The length field of a telegram has its low byte first, whereas vendor and device
// IDs have their high byte first. The small helpers do no bounds checks of their own, so a caller
// must test the size before using them.
std::string dotted(Bytes data) {
    std::string out;
    char buf[4];
    for (std::size_t i = 0; i < data.size(); ++i) {
        std::snprintf(buf, sizeof buf, i ? ".%02X" : "%02X", data[i]);
        out += buf;
    }
    return out;
}

// The caller guarantees that from + count lies within the data. Bytes 03 78 give 3 * 256 + 120 =
// 888.
unsigned bigEndian(Bytes data, std::size_t from, std::size_t count) {
    unsigned v = 0;
    for (std::size_t i = 0; i < count; ++i) v = (v << 8) | data[from + i];
    return v;
}

}  // namespace

const char *const kFactoryResetHead =
    "3200029D0010494F2D4C696E6B2D4465766963652D546F6F6C2D4465766963652D446973636F7665727900";

ReplySplit checkReply(Bytes t, int confCode, bool retPort) {
    if (t.size() < 3)
        throw TelegramError(TelegramError::Short, t.size(), 0, "Telegram too short: " + dotted(t));
    if (t[2] != 0x02) throw TelegramError(TelegramError::Format, t.size(), 0, "Invalid data format: " + dotted(t));
    // Low byte first: 2B 00 declares 43 bytes. Only a telegram shorter than declared is refused
    // below; a longer one passes.
    std::size_t declared = t[0] + 256u * t[1];
    if (t.size() < declared)
        throw TelegramError(TelegramError::Length, t.size(), declared,
                            "Wrong data length: " + std::to_string(t.size()) + "/" + std::to_string(declared) +
                                " Bytes");
    // Reached with exactly 3 bytes when the length field declares 3 or fewer; without this test
    // t[3] would be read past the end.
    if (t.size() < 4)
        throw TelegramError(TelegramError::Short, t.size(), declared, "Telegram too short: " + dotted(t));
    ReplySplit split;
    split.code = t[3];
    // Another code is not an error here: `matched` stays false and the caller decides from `code`.
    if (t[3] != confCode) return split;  // tail from offset 3
    split.matched = true;
    if (retPort) {
        if (t.size() < 5)
            throw TelegramError(TelegramError::Short, t.size(), declared, "Telegram too short: " + dotted(t));
        split.payloadStart = 5;
        split.port = t[4];
    } else {
        split.payloadStart = 4;
    }
    return split;
}

Kind classify(Bytes d) {
    if (d.size() < 4) return Kind::Short;
    if (d[2] == 0x02 && d[3] == 0x04) return Kind::Event;
    if (d[2] == 0x02 && d[3] == 0x20) return Kind::Stream;
    return Kind::Reply;
}

void refuseShort(Bytes d) {
    if (d.size() < 4) throw TelegramError(TelegramError::Short, d.size(), 0, "Telegram too short: " + dotted(d));
}

MasterInfoFields decodeMasterInfo(Bytes p) {
    if (p.size() < kMasterInfoSize) throw std::length_error("master information too short");
    MasterInfoFields f;
    // Bytes 3 to 5 are not decoded, and byte 14 is covered by the size check but not read.
    f.firmware.assign(p.begin(), p.begin() + 3);
    f.vendorId = bigEndian(p, 6, 2);
    f.deviceId = bigEndian(p, 8, 3);
    f.stack.assign(p.begin() + 11, p.begin() + 14);
    return f;
}

DiscoveryFields decodeDiscovery(Bytes a) {
    const std::size_t n = a.size();
    if (n < 22) throw std::invalid_argument("discovery answer too short (" + std::to_string(n) + " bytes)");
    DiscoveryFields f;
    char buf[4];
    for (std::size_t i = 6; i < 12; ++i) {
        std::snprintf(buf, sizeof buf, i == 6 ? "%02X" : ":%02X", a[i]);
        f.mac += buf;
    }
    // These fields are counted from the end because the name before them varies in length. With n
    // = 50 the firmware is at 35 to 37, the vendor ID at 41 and 42, the device ID at 43 to 45.
    f.firmware.assign(a.begin() + (n - 15), a.begin() + (n - 12));
    f.vendorId = bigEndian(a, n - 9, 2);
    f.deviceId = bigEndian(a, n - 7, 3);
    std::size_t end = 21;
    while (end < n && a[end] != 0) ++end;
    if (end == n) throw std::invalid_argument("discovery answer without end of the device name");
    f.name.assign(a.begin() + 21, a.begin() + end);
    return f;
}

std::vector<std::uint8_t> discoveryRequest() {
    static const char kClient[] = "IO-Link-Device-Tool-Device-Discovery";
    std::vector<std::uint8_t> req = {0x2B, 0x00, 0x02, 0x96, 0x00, 0x10};
    for (const char *c = kClient; *c; ++c) req.push_back(static_cast<std::uint8_t>(*c));
    // The closing NUL brings the request to 6 + 36 + 1 = 43 bytes, the 0x2B in its first byte; a
    // changed client name needs a new length byte.
    req.push_back(0x00);
    return req;
}

std::string clockText(long long seconds, bool reversed) {
    if (seconds < 0) throw std::out_of_range("can't convert negative int to unsigned");
    std::vector<std::uint8_t> bytes;
    // Each lower byte is put in front of the earlier ones: 1000 is 0x03E8 and gives "03E8", or
    // "E803" when reversed.
    for (unsigned long long v = static_cast<unsigned long long>(seconds); v; v >>= 8)
        bytes.insert(bytes.begin(), static_cast<std::uint8_t>(v & 0xFF));
    if (reversed) std::vector<std::uint8_t>(bytes.rbegin(), bytes.rend()).swap(bytes);
    std::string out;
    char buf[3];
    for (std::uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        out += buf;
    }
    return out;
}

}  // namespace tmgudp
