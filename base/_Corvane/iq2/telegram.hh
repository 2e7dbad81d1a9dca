#pragma once
// The IQI telegram of IQ2 masters, the same bytes over TCP and over a USB serial port:
//
//   byte 0      length: the number of bytes after byte 0 (data length + 2)
//   byte 1      channel in bits 7-6 (0x40 IO-Link, 0xC0 service mode; 0 marks an error
//               reply), 6-bit checksum in bits 5-0
//   byte 2      command (request) or command | 0x80 (confirmation of a reply)
//   byte 3 ...  data
//
// An error reply carries a 16-bit big-endian error code in bytes 2-3; one whose byte 3
// is 0x56 reports a failed cached ISDU operation (direction, index, subindex, code).
// The checksum covers the seed 0x52, byte 1 without its checksum bits and every byte
// from byte 2 on, folded from 8 to 6 bits as the IO-Link M-sequence checksum is.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace kx::pure::iq2 {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kChannelIoLink = 0x40;
inline constexpr std::uint8_t kChannelService = 0xC0;
inline constexpr std::uint8_t kChannelMask = 0xC0;
inline constexpr std::uint8_t kConfirmation = 0x80;
inline constexpr std::size_t kMaxRequestData = 254;  // the size check's limit
inline constexpr std::size_t kMaxFramedData = 253;   // what the length byte can hold

// The 6-bit checksum of a whole telegram (length byte first, at least two bytes).
std::uint8_t checksum6(std::span<const std::uint8_t> telegram);

// Request data over the size check's limit (the text names the data length).
class RequestTooBig : public std::length_error {
public:
    explicit RequestTooBig(std::size_t size);
    std::size_t size() const { return size_; }

private:
    std::size_t size_;
};

// Request data that passes the size check but cannot be framed (254 bytes).
class RequestNotFramable : public std::length_error {
public:
    explicit RequestNotFramable(std::size_t size);
};

// The request telegram: length, channel | checksum, command, data.
Bytes buildRequest(std::uint8_t channel, std::uint8_t command, std::span<const std::uint8_t> data);

// What a reply check found; the first failing check wins.
enum class ReplyStatus {
    Ok,
    ChecksumError,
    CachedIsduError,
    ErrorCode,
    WrongChannel,
    NoConfirmation,
    TooShort,
};

struct ReplyCheck {
    ReplyStatus status = ReplyStatus::Ok;
    Bytes data;                  // Ok: the reply bytes from byte 3 on
    std::uint16_t errorCode = 0; // ErrorCode: bytes 2-3; CachedIsduError: bytes 8-9 (those present)
    bool isduRead = false;       // CachedIsduError: byte 4 is 1
    std::uint16_t index = 0;     // CachedIsduError: bytes 5-6
    std::uint8_t subIndex = 0;   // CachedIsduError: byte 7
    std::size_t needed = 0;      // TooShort: the size the failed check needed
};

// Checks a reply telegram against the request's channel and command.
ReplyCheck checkReply(std::span<const std::uint8_t> reply, std::uint8_t channel, std::uint8_t command);

// The message of a failed check ("" for Ok).
std::string replyErrorText(const ReplyCheck &check);

// Upper-case hexadecimal with at least four digits.
std::string hex4(unsigned value);

// The port status byte (byte 0 of the reply data of command 0x22).
struct PortStatus {
    std::uint8_t state;
    bool pdOutInvalid, pdInInvalid, event, od, pdOutSet;
};
PortStatus decodeStatus(std::uint8_t status);

// The event reply (reply data of command 0x28): code in bytes 1-2, qualifier in byte 3.
struct EventReply {
    std::uint16_t code;
    std::uint8_t qualifier;
    std::uint8_t instance() const { return qualifier & 0x07; }
    bool sourceIsMaster() const { return (qualifier & 0x08) != 0; }
};
// Throws std::out_of_range when the data are shorter than 4 bytes.
EventReply parseEvent(std::span<const std::uint8_t> data);

// The MAC text of a discovery reply (bytes 24-29, lower-case hex joined by ':');
// empty when the reply is shorter than 30 bytes.
std::string discoveryMac(std::span<const std::uint8_t> reply);
inline constexpr std::size_t kDiscoveryReplyMinSize = 30;

}  // namespace kx::pure::iq2
