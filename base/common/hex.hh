#pragma once
// Hex text of byte sequences.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kx::pure {

// Two upper-case hex digits per byte, joined by `delim`.
std::string toHexDelim(std::span<const std::uint8_t> bytes, std::string_view delim = "");

// Two lower-case hex digits per byte, joined by `delim`.
std::string toHexLowerDelim(std::span<const std::uint8_t> bytes, std::string_view delim = "");

}  // namespace kx::pure
