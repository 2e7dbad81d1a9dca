/*
 * Frames telegrams from their first four bytes and builds two fixed requests, without touching
 * Python or keeping state. The reception asks for the length at the head of its buffer, cuts off
 * that many bytes and then classifies the slice.
 */
#include "_Corvane/tmg/usb_framing.hh"

#include <cstdio>

namespace kx::pure::tmgusb {

namespace {
constexpr std::uint8_t kFormat = 0x02;
constexpr std::uint8_t kEventCode = 0x04;
constexpr std::uint8_t kStreamCode = 0x20;
constexpr std::uint8_t kInfoCode = 0x67;
constexpr std::uint8_t kStopCode = 0x1F;
}  // namespace

std::optional<std::size_t> headLength(std::span<const std::uint8_t> buffer) {
    if (buffer.size() < 2) return std::nullopt;
    // Low byte first: 14 00 gives 20, and 00 01 gives 256.
    return static_cast<std::size_t>(buffer[0]) | (static_cast<std::size_t>(buffer[1]) << 8);
}

TelegramKind classify(std::span<const std::uint8_t> telegram) {
    if (telegram.size() < 4 || telegram[2] != kFormat) return TelegramKind::Reply;
    if (telegram[3] == kEventCode) return TelegramKind::Event;
    if (telegram[3] == kStreamCode) return TelegramKind::Stream;
    return TelegramKind::Reply;
}

bool startsWithInfoReply(std::span<const std::uint8_t> buffer) {
    return buffer.size() >= 4 && buffer[0] == 0x14 && buffer[1] == 0x00 && buffer[2] == kFormat &&
           buffer[3] == kInfoCode;
}

std::string streamStopRequest(int port) {
    char text[32];
    // Port 1 gives "0500021f01", the five bytes its length field declares; the port must fit one
    // byte to keep that true.
    std::snprintf(text, sizeof text, "050002%02x%.2X", kStopCode, static_cast<unsigned>(port));
    return text;
}

std::vector<std::uint8_t> masterInfoRequest() { return {0x05, 0x00, kFormat, kInfoCode, 0x00}; }

}  // namespace kx::pure::tmgusb
