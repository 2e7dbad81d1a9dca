#pragma once
// Framing of TMG telegrams on a USB serial line: the byte stream carries replies, event
// telegrams and stream telegrams back to back, each beginning with its 16-bit
// little-endian total length.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kx::pure::tmgusb {

// What a telegram cut from the line is.
enum class TelegramKind { Event, Stream, Reply };

// The total length that the telegram at the head of `buffer` declares (bytes 0 and 1,
// little-endian); none while fewer than two bytes are held.
std::optional<std::size_t> headLength(std::span<const std::uint8_t> buffer);

// Event telegram (format byte 0x02, code 0x04), stream telegram (0x02, 0x20) or anything
// else, which goes to the caller as a reply. `telegram` holds at least 4 bytes.
TelegramKind classify(std::span<const std::uint8_t> telegram);

// True when `buffer` begins with the head of the master-information reply (14 00 02 67),
// the answer to the event poll.
bool startsWithInfoReply(std::span<const std::uint8_t> buffer);

// The request that stops the hardware stream of `port` (code 0x1F), as hex text.
std::string streamStopRequest(int port);

// The master-information request (code 0x67), also sent as the event poll.
std::vector<std::uint8_t> masterInfoRequest();

}  // namespace kx::pure::tmgusb
