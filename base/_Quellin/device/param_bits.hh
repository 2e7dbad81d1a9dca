#pragma once
// Byte- and bit-level work of the simulated device: the page-1 cycle-time and
// revision bytes, the Data Storage index lists, and the bit windows through which
// record items and array elements are read from and merged into the octets of a
// whole parameter.
//
// Bit positions: the octets of a parameter read as one string of bits, position 0
// the most significant bit of the first octet. An item of bit offset o and bit
// length l in a parameter of total bit length L occupies positions L - o - l up to
// L - o (exclusive).
#include <cstdint>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quellin::pure {

using Octets = std::vector<std::uint8_t>;

// IO-Link cycle-time byte (bits 7-6 time base, bits 5-0 multiplier) of a minimum
// cycle time in milliseconds: time bases 0.1, 0.4 and 1.6 ms with offsets 0, 6.4 and
// 32 ms, the multiplier rounded half to even; the last base's multiplier is not limited.
int encodeCycleTime(double ms);

// RevisionID byte: the revision times ten, truncated, its decimal digits read as hex
// digits (1.0 gives 0x10, 1.1 gives 0x11).
long long revisionByte(double revision);

// A Data Storage index or list index outside what its field can hold, or too many
// entries without a place for the continuation lists.
struct IndexListError : std::out_of_range {
    using std::out_of_range::out_of_range;
};

// One index list: the ISDU index it is recorded under and its octets.
struct IndexList {
    long long index;
    Octets octets;
};

// The Data Storage index lists of the (index, subindex) entries, in order of creation
// (index 3 first). Each list holds at most 70 entries of 3 octets (index 16 bits, then
// subindex 8 bits, two's complement, most significant first) and ends with the 16-bit
// index of the next list or, for the last one, 0x00 0x00. Continuation lists go to the
// indexes of `places` in turn, then to the indexes following its last one.
std::vector<IndexList> buildIndexLists(const std::vector<std::pair<long long, long long>> &entries,
                                       const std::vector<long long> &places);

// The bits of `octets` from position `start` up to `end` (exclusive) as whole octets,
// positions outside the octets reading as 0, with the first `clear` bits of the window
// set to 0. The window must be a whole number of octets long.
Octets bitWindow(std::span<const std::uint8_t> octets, long long start, long long end, long long clear);

// The octets of a record item or array element (bit offset `bitOffs`, bit length
// `bitLen`) of a parameter of `bitLenTotal` bits: the item right-aligned in
// (bitLen + 7) / 8 octets, the padding bits in front of it zero.
Octets cutItem(std::span<const std::uint8_t> octets, long long bitLenTotal, long long bitOffs, long long bitLen);

// A string of bits, one entry (0 or 1) per bit.
class Bits {
public:
    Bits() = default;
    static Bits zeros(long long count);
    static Bits fromOctets(std::span<const std::uint8_t> octets);

    long long size() const { return static_cast<long long>(bits_.size()); }
    // The bits from `start` up to `end` (exclusive); positions outside read as 0.
    Bits slice(long long start, long long end) const;
    // Replaces the positions from `start` up to start + l by the last `l` bits of
    // `source` (zero bits in front when `source` is shorter). The positions must lie
    // inside this string.
    void assignTail(long long start, long long l, const Bits &source);
    // The bits as octets; a last partial octet is filled with zero bits at its end.
    Octets toOctets() const;

private:
    std::vector<std::uint8_t> bits_;
};

}  // namespace quellin::pure
