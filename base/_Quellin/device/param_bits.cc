/*
 * Packs and unpacks the octets of a simulated device's parameters, using plain functions that keep
 * no state between calls. Index lists are built through one range-checked writer, so a value too
 * large for its field ends in an IndexListError and not in a truncated octet. Reading an item goes
 * from cutItem, which works out the positions, to bitWindow, which copies the bits. Merging goes
 * through Bits, which unpacks octets to one element per bit, overwrites a stretch of them and
 * packs the result again.
 */
#include "_Quellin/device/param_bits.hh"

#include <cmath>
#include <string>

namespace quellin::pure {

int encodeCycleTime(double ms) {
    const double bases[3] = {0.1, 0.4, 1.6};
    double offset = 0.0;
    for (int b = 0;; ++b) {
        double multiplier = std::nearbyint((ms - offset) / bases[b]);  // ties to even
        // For 10 ms the first base gives 100, which is over 63; the second gives (10 - 6.4) / 0.4
        // = 9, so the result is 64 + 9 = 73. Stopping at b == 2 also keeps the index inside bases.
        if (multiplier <= 63 || b == 2) return b * 64 + static_cast<int>(multiplier);
        offset += 64 * bases[b];
    }
}

long long revisionByte(double revision) {
    // The sign is taken off before the digits are parsed and put back at the end.
    long long tenfold = static_cast<long long>(std::trunc(revision * 10));
    std::string digits = std::to_string(tenfold < 0 ? -tenfold : tenfold);
    long long value = std::stoll(digits, nullptr, 16);
    return tenfold < 0 ? -value : value;
}

namespace {

void appendSigned(Octets &out, long long value, int octets, const char *what) {
    // Two octets accept -32768 to 32767, one octet -128 to 127.
    long long limit = 1LL << (8 * octets - 1);
    if (value < -limit || value >= limit) {
        throw IndexListError(std::string(what) + " out of range: " + std::to_string(value));
    }
    unsigned long long raw = static_cast<unsigned long long>(value);
    for (int i = octets - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>((raw >> (8 * i)) & 0xFF));
}

}  // namespace

std::vector<IndexList> buildIndexLists(const std::vector<std::pair<long long, long long>> &entries,
                                       const std::vector<long long> &places) {
    constexpr long long maxEntries = 70;
    std::vector<IndexList> lists;
    IndexList current{3, {}};
    long long count = 0;
    std::size_t next = 0;
    for (const auto &[index, subIdx] : entries) {
        // A list is closed only when a 71st entry arrives, so exactly 70 entries still fit one
        // list. That entry then counts as the first of the new list.
        if (++count > maxEntries) {
            if (places.empty()) throw IndexListError("no index for a continuation list");
            // With places 100 and 101, the third continuation has next = 2 and gets 101 + 2 + 1 -
            // 2 = 102.
            long long following = next < places.size()
                                      ? places[next]
                                      : places.back() + static_cast<long long>(next) + 1 -
                                            static_cast<long long>(places.size());
            ++next;
            // The link must be written before the list is moved away.
            appendSigned(current.octets, following, 2, "index list place");
            lists.push_back(std::move(current));
            current = IndexList{following, {}};
            count -= maxEntries;
        }
        appendSigned(current.octets, index, 2, "index");
        appendSigned(current.octets, subIdx, 1, "subindex");
    }
    // Without entries the result is still one list, holding just these two octets.
    current.octets.push_back(0);
    current.octets.push_back(0);
    lists.push_back(std::move(current));
    return lists;
}

Octets bitWindow(std::span<const std::uint8_t> octets, long long start, long long end, long long clear) {
    Octets out(static_cast<std::size_t>((end - start) / 8), 0);
    const long long total = static_cast<long long>(octets.size()) * 8;
    // The cleared bits are skipped and keep the zero they were created with.
    for (long long p = start + clear; p < end; ++p) {
        if (p < 0 || p >= total) continue;
        if (octets[static_cast<std::size_t>(p / 8)] & (0x80 >> (p % 8))) {
            long long q = p - start;
            out[static_cast<std::size_t>(q / 8)] |= static_cast<std::uint8_t>(0x80 >> (q % 8));
        }
    }
    return out;
}

Octets cutItem(std::span<const std::uint8_t> octets, long long bitLenTotal, long long bitOffs, long long bitLen) {
    // With 16 bits in total, offset 3 and length 5, the window is positions 5 to 13 and its first
    // 3 bits are cleared, leaving positions 8 to 12 right-aligned.
    long long bitLenByte = (bitLen + 7) / 8 * 8;
    long long bitEnd = bitLenTotal - bitOffs;
    return bitWindow(octets, bitEnd - bitLenByte, bitEnd, bitLenByte - bitLen);
}

Bits Bits::zeros(long long count) {
    Bits b;
    b.bits_.assign(static_cast<std::size_t>(count < 0 ? 0 : count), 0);
    return b;
}

Bits Bits::fromOctets(std::span<const std::uint8_t> octets) {
    Bits b;
    b.bits_.reserve(octets.size() * 8);
    for (std::uint8_t o : octets) {
        for (int i = 7; i >= 0; --i) b.bits_.push_back((o >> i) & 1);
    }
    return b;
}

Bits Bits::slice(long long start, long long end) const {
    Bits out;
    for (long long p = start; p < end; ++p) {
        out.bits_.push_back(p >= 0 && p < size() ? bits_[static_cast<std::size_t>(p)] : 0);
    }
    return out;
}

void Bits::assignTail(long long start, long long l, const Bits &source) {
    // Checked before the first write, so a throw leaves the bits unchanged.
    if (start < 0 || start + l > size()) throw std::out_of_range("item outside the parameter");
    for (long long i = 0; i < l; ++i) {
        // Negative while the source has no bit for the position: 3 source bits for l = 8 start at
        // -5 and give five leading zeros.
        long long from = source.size() - l + i;
        bits_[static_cast<std::size_t>(start + i)] = from >= 0 ? source.bits_[static_cast<std::size_t>(from)] : 0;
    }
}

Octets Bits::toOctets() const {
    Octets out((bits_.size() + 7) / 8, 0);
    for (std::size_t p = 0; p < bits_.size(); ++p) {
        if (bits_[p]) out[p / 8] |= static_cast<std::uint8_t>(0x80 >> (p % 8));
    }
    return out;
}

}  // namespace quellin::pure
