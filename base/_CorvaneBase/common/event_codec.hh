#pragma once
// IO-Link event qualifier bits and the TMG raw event: the bytes of one event as TMG
// masters send them behind the port byte of an event telegram (ifm masters send the
// same layout as hex text).
//
//   byte 0      event instance
//   byte 1      mode in bits 7-6 (qualifier layout)
//   byte 2      type in bits 5-4 (qualifier layout)
//   byte 3      not used
//   byte 4      source: > 0 the master (port), 0 the device
//   byte 5 ...  event code, unsigned, least significant byte first (none: code 0)
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>

namespace kx::pure {

// Masked mode bits of an event qualifier (bits 7-6). Reserved is the value 0.
enum class EventModeBits : std::uint8_t { Reserved = 0x00, SingleShot = 0x40, Disappeared = 0x80, Appeared = 0xC0 };
// Masked type bits of an event qualifier (bits 5-4). Reserved is the value 0.
enum class EventTypeBits : std::uint8_t { Reserved = 0x00, Notification = 0x10, Warning = 0x20, Error = 0x30 };

constexpr EventModeBits eventModeBits(std::uint8_t qualifier) {
    return static_cast<EventModeBits>(qualifier & 0xC0);
}
constexpr EventTypeBits eventTypeBits(std::uint8_t qualifier) {
    return static_cast<EventTypeBits>(qualifier & 0x30);
}

// A raw event or event telegram too short for its fixed fields.
class EventTooShort : public std::out_of_range {
public:
    EventTooShort(std::size_t needed, std::size_t got);
    std::size_t needed() const { return needed_; }
    std::size_t got() const { return got_; }

private:
    std::size_t needed_;
    std::size_t got_;
};

inline constexpr std::size_t kTmgRawEventMinSize = 5;

struct TmgRawEvent {
    std::uint8_t instance;
    EventModeBits mode;
    EventTypeBits type;
    bool sourceIsMaster;
    std::span<const std::uint8_t> code;  // the code bytes, least significant first
};

// Splits a TMG raw event into its fields; throws EventTooShort below 5 bytes.
TmgRawEvent parseTmgRawEvent(std::span<const std::uint8_t> raw);

// The unsigned little-endian value of `bytes`; nullopt when it does not fit 64 bits.
std::optional<std::uint64_t> littleEndianValue(std::span<const std::uint8_t> bytes);

// A TMG event telegram: byte 4 is the port, the bytes from 5 on are the raw event.
struct TmgEventTelegram {
    std::uint8_t port;
    std::span<const std::uint8_t> rawEvent;
};

// Throws EventTooShort when the telegram has no port byte.
TmgEventTelegram splitTmgEventTelegram(std::span<const std::uint8_t> telegram);

}  // namespace kx::pure
