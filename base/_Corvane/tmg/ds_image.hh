#pragma once
// The TMG data-storage image: CRC-16 (polynomial 0x1021), a header (length, checksum,
// vendor ID, device ID, reserved bytes) and the DataStorageContent entries. Two
// layouts: classic (CRC start 0xFFFF over everything after the CRC; length counts the
// header after the CRC plus the content) and V3 (magic 41 1F 01 after the CRC, CRC
// start 0x0000 over everything after the magic, length counts the content only).
// Plain C++, no Python; the entries themselves are encoded by the caller.
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace corvane::tmg::ds {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// MSB-first CRC-16, polynomial 0x1021, no reflection, no final XOR. The start value
// is cut to 16 bits; 0 gives CRC-16/XMODEM, 0xFFFF CRC-16/IBM-3740.
std::uint16_t crc16(ByteSpan data, std::uint64_t start);

struct Header {
    std::uint64_t chksum = 0;  // 32 bits
    std::uint64_t vid = 0;     // 16 bits
    std::uint64_t did = 0;     // 24 bits read; 32 bits accepted when written (top byte dropped)
};

// Layout constants of the reader.
struct Layout {
    std::size_t offs, offs2, dataLenOffs;
    std::uint16_t crc0;
    static Layout of(bool v3) { return v3 ? Layout{3, 1, 19, 0x0000} : Layout{0, 0, 2, 0xFFFF}; }
    std::size_t contentStart() const { return offs + 15 + offs2; }
};

// A value does not fit its field (nothing is built).
struct FieldRange : std::out_of_range {
    using std::out_of_range::out_of_range;
};

// The image of `header` and `content`. `counted` is the content length the header is
// to announce (the classic layout adds its 13 header bytes).
Bytes buildImage(const Header &header, std::uint64_t counted, ByteSpan content, bool v3);

// Reader failures, in the order of the checks.
struct WrongSize : std::runtime_error {
    long long have;
    unsigned field;
    WrongSize(long long h, unsigned f) : std::runtime_error("wrong data storage size"), have(h), field(f) {}
};
struct CrcMismatch : std::runtime_error {
    CrcMismatch() : std::runtime_error("data storage check failed") {}
};
struct UnknownHeader : std::runtime_error {
    UnknownHeader() : std::runtime_error("data storage unknown header") {}
};

// The checked image. `empty` true: the length field or the vendor ID is 0 (no CRC,
// magic or content check was made).
struct Image {
    bool empty = true;
    Header header;
    Bytes content;
};
Image parseImage(ByteSpan image, bool v3);

}  // namespace corvane::tmg::ds
