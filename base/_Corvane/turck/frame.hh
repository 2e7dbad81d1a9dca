#pragma once
// The Turck byte formats: the TCP frame with its CRC-16/MCRF4XX, the ISDU block, the
// HTTP object request and the UDP discovery frame. Plain C++, no interpreter.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace turck::frame {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

// Request indexes and ids of the TCP frame.
constexpr std::uint8_t kHead = 0xAA;
constexpr std::uint8_t kReadIdx = 71;
constexpr std::uint8_t kWriteIdx = 72;
constexpr std::uint8_t kGomReqId = 0x09;
constexpr std::uint8_t kPlainReqId = 0x01;
constexpr std::uint8_t kGomReplyId = 0x49;    // "I"
constexpr std::uint8_t kPlainReplyId = 0x41;  // "A"
constexpr std::size_t kReplyOverhead = 7;     // head, idx, id, length field, CRC

// Entry i is i with its eight bits in reverse order.
const std::array<std::uint8_t, 256> &reflectTable();

// The low `width` bits of `value` in reverse order (width 1 to 64).
std::uint64_t reflectBits(unsigned width, std::uint64_t value);

// CRC-16/MCRF4XX (poly 0x1021, init 0xFFFF, reflected in and out, no final XOR).
std::uint16_t crc16(View data);

// A request frame. An empty `gom` gives the 7-byte plain index request; otherwise a GOM
// request with port byte and data (data length field 1 when there is no data).
// Throws std::overflow_error when the data does not fit the length fields.
Bytes request(std::uint8_t idx, View gom, std::uint8_t port, View data);

enum class ReplyError { None, Underrun, Head, Length, Crc };

struct Reply {
    ReplyError error = ReplyError::None;
    std::size_t contentLen = 0;  // content starts at offset 5
    std::array<std::uint8_t, 2> expectedCrc{};  // set for ReplyError::Crc
};

// Checks a reply frame in this order: length, head, length field, CRC.
Reply checkReply(std::uint8_t idx, View data, bool hasGom);

// The total length of the reply frame whose first bytes are `data`, once its length field
// has arrived (0 before that); a frame with a foreign head byte counts as complete.
std::size_t expectedReplyLength(View data);

// The Turck ISDU block: 08, port + 1, FE 4A, id, index (big-endian), subindex, data.
// `wirePort` is port + 1. Throws std::overflow_error for values outside their fields.
Bytes isduBlock(long wirePort, long index, long subIdx, View id, View data);

// The HTTP object request (no head, no CRC). Throws std::overflow_error.
Bytes httpRequest(View gom, View data, long write);

// Bytes up to the first zero byte.
View untilZero(View data);

// Dotted decimal text, last byte first.
std::string dottedReverse(View data);

// Hex pairs joined by ":", in the given order or last byte first.
std::string macText(View data, bool reverse);

// The Turck discovery frame.
constexpr std::size_t kDiscoveryReplyLen = 256;
Bytes discoveryBroadcast();
Bytes discoveryDirected(View mac);  // the MAC bytes as given (six for a MAC address)

enum class DiscoveryError { None, Length, Head };
struct Discovery {
    DiscoveryError error = DiscoveryError::None;
    std::string ip;
    std::string mac;
    View masterName;   // before its zero byte; UTF-8 not yet checked
    View stationName;
    std::uint8_t rid = 0;
};
Discovery decodeDiscovery(View data);

}  // namespace turck::frame
