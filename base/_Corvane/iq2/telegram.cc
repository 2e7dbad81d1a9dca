/*
 * Builds IQI request telegrams and takes replies apart, working on byte spans alone and keeping no
 * state between calls. A request goes out through buildRequest, which frames the data and fills in
 * the checksum from checksum6. The reply bytes then go to checkReply with the same channel and
 * command; it sorts them into a status plus the fields that status uses, and replyErrorText turns
 * that result into a message. The data of a good reply can be decoded further by decodeStatus or
 * parseEvent, depending on the command sent.
 */
#include "_Corvane/iq2/telegram.hh"

#include <cstdio>

namespace kx::pure::iq2 {
namespace {
constexpr std::uint8_t kSeed = 0x52;
constexpr std::uint8_t kCachedIsduMarker = 0x56;

int bit(std::uint8_t s, int n) { return (s >> n) & 1; }
}  // namespace

// XORs the bytes into one, then folds 8 bits to 6: the top two are parities of the odd and even
// bits, the rest parities of neighbouring pairs. For 02 40 22 the XOR is 0x52 ^ 0x40 ^ 0x22 =
// 0x30, which folds to 0x30.
std::uint8_t checksum6(std::span<const std::uint8_t> telegram) {
    if (telegram.size() < 2) throw std::out_of_range("IQI telegram shorter than 2 bytes");
    // Masking out the checksum bits gives the same result whether they are still zero, as in
    // buildRequest, or filled, as in checkReply.
    std::uint8_t s = kSeed ^ (telegram[1] & kChannelMask);
    for (std::size_t i = 2; i < telegram.size(); ++i) s ^= telegram[i];
    int c5 = bit(s, 7) ^ bit(s, 5) ^ bit(s, 3) ^ bit(s, 1);
    int c4 = bit(s, 6) ^ bit(s, 4) ^ bit(s, 2) ^ bit(s, 0);
    int c3 = bit(s, 7) ^ bit(s, 6);
    int c2 = bit(s, 5) ^ bit(s, 4);
    int c1 = bit(s, 3) ^ bit(s, 2);
    int c0 = bit(s, 1) ^ bit(s, 0);
    return static_cast<std::uint8_t>((c5 << 5) | (c4 << 4) | (c3 << 3) | (c2 << 2) | (c1 << 1) | c0);
}

RequestTooBig::RequestTooBig(std::size_t size)
    : std::length_error("IQI communication send data size is too big, more than 254 Bytes: " + std::to_string(size) +
                        " Bytes"),
      size_(size) {}

RequestNotFramable::RequestNotFramable(std::size_t size)
    : std::length_error("IQI communication send data size is too big for one telegram, more than 253 Bytes: " +
                        std::to_string(size) + " Bytes") {}

Bytes buildRequest(std::uint8_t channel, std::uint8_t command, std::span<const std::uint8_t> data) {
    if (data.size() > kMaxRequestData) throw RequestTooBig(data.size());
    // Reached only with 254 bytes: the length byte would have to hold 256 and would wrap to 0.
    if (data.size() > kMaxFramedData) throw RequestNotFramable(data.size());
    Bytes out;
    out.reserve(data.size() + 3);
    out.push_back(static_cast<std::uint8_t>(data.size() + 2));
    out.push_back(channel & kChannelMask);
    out.push_back(command);
    out.insert(out.end(), data.begin(), data.end());
    // Byte 1 must already hold the channel here, since the checksum covers it. Channel 0x40 with
    // command 0x22 and no data gives 02 70 22.
    out[1] = static_cast<std::uint8_t>((channel & kChannelMask) | checksum6(out));
    return out;
}

ReplyCheck checkReply(std::span<const std::uint8_t> reply, std::uint8_t channel, std::uint8_t command) {
    ReplyCheck r;
    auto tooShort = [&](std::size_t needed) {
        r.status = ReplyStatus::TooShort;
        r.needed = needed;
        return r;
    };
    // Must come before the checksum test, because checksum6 throws on fewer than two bytes.
    if (reply.size() < 2) return tooShort(3);
    if ((reply[1] & 0x3F) != checksum6(reply)) {
        r.status = ReplyStatus::ChecksumError;
        return r;
    }
    std::uint8_t replyChannel = reply[1] & kChannelMask;
    // Channel 0 is tested before the channel comparison; otherwise an error reply to a 0x40
    // request would end as WrongChannel and lose its code.
    if (replyChannel == 0) {
        if (reply.size() < 4) return tooShort(4);
        if (reply[3] == kCachedIsduMarker) {
            if (reply.size() < 8) return tooShort(8);
            r.status = ReplyStatus::CachedIsduError;
            r.isduRead = reply[4] == 1;
            r.index = static_cast<std::uint16_t>((reply[5] << 8) | reply[6]);
            r.subIndex = reply[7];
            unsigned code = 0;
            // Takes whatever part of the code is there: 17 05 gives 0x1705, a lone 17 gives
            // 0x0017, and an eight-byte reply gives 0.
            for (std::size_t i = 8; i < reply.size() && i < 10; ++i) code = (code << 8) | reply[i];
            r.errorCode = static_cast<std::uint16_t>(code);
            return r;
        }
        r.status = ReplyStatus::ErrorCode;
        r.errorCode = static_cast<std::uint16_t>((reply[2] << 8) | reply[3]);
        return r;
    }
    if (replyChannel != (channel & kChannelMask)) {
        r.status = ReplyStatus::WrongChannel;
        return r;
    }
    if (reply.size() < 3) return tooShort(3);
    // The confirmation of command 0x22 is 0xA2.
    if (reply[2] != static_cast<std::uint8_t>(command | kConfirmation)) {
        r.status = ReplyStatus::NoConfirmation;
        return r;
    }
    // A three-byte reply is valid and leaves the data empty.
    r.data.assign(reply.begin() + 3, reply.end());
    return r;
}

std::string hex4(unsigned value) {
    // Four digits are a minimum, so 0x56 prints as 0056; the buffer also has room for the eight
    // digits of a 32-bit value.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04X", value);
    return buf;
}

std::string replyErrorText(const ReplyCheck &check) {
    switch (check.status) {
    case ReplyStatus::Ok:
        return "";
    case ReplyStatus::ChecksumError:
        return "IQI telegram response checksum error";
    case ReplyStatus::CachedIsduError:
        return std::string("ISDU ") + (check.isduRead ? "read" : "write") + " index: " + std::to_string(check.index) +
               ", subindex: " + std::to_string(check.subIndex) +
               " cached operation failed. Error code: 0x" + hex4(check.errorCode);
    case ReplyStatus::ErrorCode:
        return "IQI communication error code 0x" + hex4(check.errorCode);
    case ReplyStatus::WrongChannel:
        return "Wrong IQI response communication channel";
    case ReplyStatus::NoConfirmation:
        return "IQI command confirmation is absent";
    case ReplyStatus::TooShort:
        return "IQI telegram response too short: at least " + std::to_string(check.needed) + " bytes expected";
    }
    // Reached only by a status value outside the enumerators.
    return "";
}

// The initialisers follow the field order of PortStatus, so reordering the fields would silently
// swap flags. 0xA3 gives state 3 with event and pdOutSet true.
PortStatus decodeStatus(std::uint8_t s) {
    return PortStatus{static_cast<std::uint8_t>(s & 0x07), (s & 0x08) != 0, (s & 0x10) != 0,
                      (s & 0x20) != 0,                      (s & 0x40) != 0, (s & 0x80) != 0};
}

EventReply parseEvent(std::span<const std::uint8_t> data) {
    if (data.size() < 4)
        throw std::out_of_range("IQ2 event reply too short: " + std::to_string(data.size()) + " bytes, 4 expected");
    // Byte 0 is not used. Bytes 1 to 3 of 8C A0 F4 give code 0x8CA0 and qualifier 0xF4, hence
    // instance 4.
    return EventReply{static_cast<std::uint16_t>((data[1] << 8) | data[2]), data[3]};
}

std::string discoveryMac(std::span<const std::uint8_t> reply) {
    if (reply.size() < kDiscoveryReplyMinSize) return "";
    std::string out;
    char buf[4];
    for (std::size_t i = 24; i < 30; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", reply[i]);
        if (!out.empty()) out += ':';
        out += buf;
    }
    return out;
}

}  // namespace kx::pure::iq2
