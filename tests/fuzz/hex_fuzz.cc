// Hex texts of byte strings: length and digits of both forms.
#include "common/hex.hh"
#include "fuzz_support.hh"

#include <cctype>

// Turns the bytes after the first into hex in upper and lower case and compares the lengths and
// digits.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::Input in(data, size);
    std::size_t dl = in.byte() % 3;
    std::string delim(dl, '.');
    auto bytes = in.rest();
    std::string upper = kx::pure::toHexDelim(bytes, delim);
    std::string lower = kx::pure::toHexLowerDelim(bytes, delim);
    std::size_t n = bytes.size();
    // Three bytes with a two-character delimiter give 6 + 4 = 10; zero is split off because n - 1
    // would wrap.
    std::size_t want = n == 0 ? 0 : 2 * n + (n - 1) * dl;
    fuzz::check(upper.size() == want && lower.size() == want, "hex text of the wrong length");
    for (std::size_t i = 0; i < upper.size(); ++i)
        fuzz::check(std::tolower(static_cast<unsigned char>(upper[i])) == lower[i], "upper and lower forms differ");
    return 0;
}
