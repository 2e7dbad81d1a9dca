// Direct parameter page 1 and its single-byte fields, with byte values also outside 0-255.
#include "_CorvaneBase/device/page1.hh"
#include "fuzz_support.hh"

#include <vector>

using namespace corvanebase::pure;

// Feeds one list of numbers to the page decoder, then each number to the field functions.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::Input in(data, size);
    const bool wide = in.flag();  // values beyond a byte, as a caller may pass them
    std::vector<std::int64_t> page;
    // The wide form also gives negative values: 0x80 becomes -128 * 37 = -4736.
    for (std::uint8_t b : in.rest()) page.push_back(wide ? static_cast<std::int64_t>(static_cast<std::int8_t>(b)) * 37 : b);
    try {
        (void)decodePage1(page);
    } catch (const std::out_of_range &) {
    } catch (const std::domain_error &) {
    }
    // The first two calls stand outside any try, so they must accept every value.
    for (std::int64_t b : page) {
        (void)decodeCycleTime(b);
        (void)decodeRevision(b);
        // Separate try blocks let encoding run even when decoding refuses the value.
        try {
            (void)decodePdLength(b);
        } catch (const std::out_of_range &) {
        } catch (const std::domain_error &) {
        }
        try {
            (void)encodePdLength(b, b & 1);
        } catch (const std::out_of_range &) {
        }
    }
    // first(4) requires at least four elements.
    if (page.size() >= 4) {
        try {
            (void)bigEndianNumber(std::span<const std::int64_t>(page).first(4));
        } catch (const std::domain_error &) {
        }
    }
    return 0;
}
