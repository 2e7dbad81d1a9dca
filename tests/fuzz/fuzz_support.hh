#pragma once
// What the fuzz harnesses share: a reader that takes parameters off the front of the
// input, and the check that stops a run with a message (a property that does not hold).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

namespace fuzz {

class Input {
public:
    Input(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    bool flag() { return byte() & 1; }
    std::span<const std::uint8_t> rest() const { return {data_ + pos_, size_ - pos_}; }
    std::span<const std::uint8_t> all() const { return {data_, size_}; }
    std::string text() const { return std::string(reinterpret_cast<const char *>(data_), size_); }

private:
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

inline void check(bool holds, const char *what) {
    if (!holds) {
        std::fprintf(stderr, "property broken: %s\n", what);
        std::abort();
    }
}

}  // namespace fuzz
