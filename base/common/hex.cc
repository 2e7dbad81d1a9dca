/*
 * Writes bytes as hex text through one shared loop; the two public functions differ only in the
 * digit table they pass.
 */
#include "common/hex.hh"

namespace kx::pure {

namespace {
std::string join(std::span<const std::uint8_t> bytes, std::string_view delim, const char *digits) {
    std::string out;
    // Counts one delimiter more than is written: 3 bytes with ":" reserve 9 characters and fill 8.
    out.reserve(bytes.size() * (2 + delim.size()));
    bool first = true;
    for (std::uint8_t b : bytes) {
        if (!first) out.append(delim);
        first = false;
        // High nibble first: 0x3A gives digits[3], then digits[10].
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}
}  // namespace

std::string toHexDelim(std::span<const std::uint8_t> bytes, std::string_view delim) {
    return join(bytes, delim, "0123456789ABCDEF");
}

std::string toHexLowerDelim(std::span<const std::uint8_t> bytes, std::string_view delim) {
    return join(bytes, delim, "0123456789abcdef");
}

}  // namespace kx::pure
