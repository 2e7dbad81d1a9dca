// Bit windows of the simulated device's parameters: items cut at any offset and length
// inside a parameter, bit strings sliced and merged.
#include "_Quellin/device/param_bits.hh"
#include "fuzz_support.hh"

using namespace quellin::pure;

// Uses the first five bytes as parameters and the rest as the octets to cut, slice and merge, then
// as entries for the index lists.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::Input in(data, size);
    const long long a = in.byte(), b = in.byte(), c = in.byte();
    const double ms = (in.byte() << 8 | in.byte()) / 10.0;
    (void)encodeCycleTime(ms);
    (void)revisionByte(ms / 100);
    auto octets = in.rest();
    const long long total = static_cast<long long>(octets.size()) * 8;
    if (total > 0) {
        // Keeps the window inside the octets: with total 16, a = 20 and b = 30, the length is 5
        // and the offset 30 % 12 = 6, ending at bit 11.
        long long bitLen = 1 + a % total;
        long long bitOffs = b % (total - bitLen + 1);
        Octets item = cutItem(octets, total, bitOffs, bitLen);
        fuzz::check(static_cast<long long>(item.size()) == (bitLen + 7) / 8, "item of the wrong size");
        Bits bits = Bits::fromOctets(octets);
        fuzz::check(bits.size() == total, "bit string of the wrong size");
        // Adding c may ask for bits past the window and past the end of the string.
        Bits part = bits.slice(bitOffs, bitOffs + bitLen + c);
        bits.assignTail(bitOffs, bitLen, part);
        fuzz::check(bits.toOctets().size() == octets.size(), "merged octets of the wrong size");
    }
    std::vector<std::pair<long long, long long>> entries;
    // At most 300 pairs are made, with first values from -1000 to 75500 and second values from
    // -128 to 127.
    for (std::size_t i = 0; i + 1 < octets.size() && i < 600; i += 2)
        entries.emplace_back(static_cast<long long>(octets[i]) * 300 - 1000, static_cast<long long>(octets[i + 1]) - 128);
    try {
        (void)buildIndexLists(entries, {static_cast<long long>(a) + 2, static_cast<long long>(b) * 300});
    } catch (const IndexListError &) {
    }
    return 0;
}
