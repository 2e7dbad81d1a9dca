#pragma once
// The ifm USB frame: two start bytes 0x01 0x01, ten ASCII hexadecimal digits holding
// the payload length XOR 2^36, then the payload (a JSON text, no trailer).
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ifm {

inline constexpr std::size_t kUsbHeaderSize = 12;
inline constexpr std::uint64_t kUsbLengthMask = 0x1000000000ULL;  // 2^36
// Largest payload a reply may announce; a longer one is refused before it is read.
inline constexpr std::uint64_t kUsbMaxPayload = 4ULL * 1024 * 1024;

// The whole frame of `payload` (its bytes as given).
std::vector<std::uint8_t> encodeUsbFrame(std::string_view payload);

// The length field of a payload of `length` bytes ("%X" of length XOR 2^36).
std::string usbLengthField(std::uint64_t length);

// The header's bytes as two-digit lower-case hexadecimal joined by "." (02.01.31...).
std::string dottedHex(std::span<const std::uint8_t> bytes);

// Errors of the header reader.
struct UsbHeaderError : std::runtime_error {
    enum class Kind { BadStart, Incomplete, NotHex, TooLong };
    UsbHeaderError(Kind k, const std::string &what) : std::runtime_error(what), kind(k) {}
    Kind kind;
};

// The payload length that a header announces. The header must start with 0x01 0x01 and
// be complete (12 bytes); the length field is read as hexadecimal (either case) and
// XORed with 2^36; a length above kUsbMaxPayload is refused.
std::uint64_t parseUsbHeader(std::span<const std::uint8_t> header);

}  // namespace ifm
