/*
 * Checks how device parameters are packed into octets and how bit fields are cut from and merged
 * into octet strings. The index list tests build their input with a shared helper and look at list
 * sizes, links and refusals. The bit tests rely on one convention: a field offset counts from the
 * last bit of the data, while Bits positions count from the first, so callers convert with total -
 * offset - length.
 */
#include "_Quellin/device/param_bits.hh"

#include <gtest/gtest.h>

using namespace quellin::pure;

TEST(CycleTime, EncodesTheTimeBaseAndMultiplier) {
    // The result is base code plus rounded multiplier. 6.5 lies 0.1 above 6.4, a quarter of the
    // 0.4 step, so it rounds down to 0x40; 40.0 gives (40 - 32) / 1.6 = 5, hence 0x85.
    const std::pair<double, int> cases[] = {
        {1.0, 0x0A},  {2.3, 0x17},  {2.4, 0x18},  {6.3, 0x3F},   {6.4, 0x40},  {6.5, 0x40},
        {10.0, 0x49}, {31.6, 0x7F}, {32.0, 0x80}, {40.0, 0x85}, {132.8, 0xBF}, {200.0, 0xE9},
    };
    for (auto [ms, byte] : cases) EXPECT_EQ(encodeCycleTime(ms), byte) << ms;
}

TEST(CycleTime, ExactHalfGoesToEven) {
    EXPECT_EQ(encodeCycleTime(0.25), 0x02);  // 2.5 -> 2
    EXPECT_EQ(encodeCycleTime(0.45), 0x04);  // 4.5 -> 4
    EXPECT_EQ(encodeCycleTime(0.65), 0x06);  // 6.5 -> 6
}

TEST(Revision, DecimalDigitsReadAsHex) {
    EXPECT_EQ(revisionByte(1.0), 0x10);
    EXPECT_EQ(revisionByte(1.1), 0x11);
    EXPECT_EQ(revisionByte(1.15), 0x11);
}

namespace {
std::vector<std::pair<long long, long long>> entries(int n) {
    std::vector<std::pair<long long, long long>> e;
    for (int i = 0; i < n; ++i) e.emplace_back(64 + i, 0);
    return e;
}
}  // namespace

TEST(IndexLists, SeventyEntriesFitOneList) {
    auto lists = buildIndexLists(entries(70), {});
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].index, 3);
    // Each entry takes three octets, a big-endian index and a subindex, and a two-octet link
    // closes the list: 70 * 3 + 2 = 212. A zero link marks the end.
    ASSERT_EQ(lists[0].octets.size(), 212u);
    EXPECT_EQ(lists[0].octets[0], 0x00);
    EXPECT_EQ(lists[0].octets[1], 64);
    EXPECT_EQ(lists[0].octets[210], 0);
    EXPECT_EQ(lists[0].octets[211], 0);
}

TEST(IndexLists, ContinuationListsFollowTheGivenPlaces) {
    auto lists = buildIndexLists(entries(141), {0x4000});
    // 141 entries split into 70, 70 and 1. Only one place is given, so the third list takes the
    // next index, 0x4001.
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_EQ(lists[0].index, 3);
    EXPECT_EQ(lists[1].index, 0x4000);
    EXPECT_EQ(lists[2].index, 0x4001);
    EXPECT_EQ(lists[0].octets.size(), 212u);
    EXPECT_EQ(lists[0].octets[210], 0x40);  // link to the next list
    EXPECT_EQ(lists[0].octets[211], 0x00);
    EXPECT_EQ(lists[1].octets[211], 0x01);
    EXPECT_EQ(lists[2].octets.size(), 5u);
}

TEST(IndexLists, NegativeValuesAreTwosComplement) {
    auto lists = buildIndexLists({{-1, -2}}, {});
    EXPECT_EQ(lists[0].octets, (Octets{0xFF, 0xFF, 0xFE, 0, 0}));
}

TEST(IndexLists, RefusesWhatCannotBeEncoded) {
    // Index and subindex are signed 16-bit and 8-bit values, so 32768 and 128 are the first ones
    // too large. The 71-entry cases need a second list but have no usable place for it.
    EXPECT_THROW(buildIndexLists({{32768, 0}}, {}), IndexListError);
    EXPECT_THROW(buildIndexLists({{1, 128}}, {}), IndexListError);
    EXPECT_THROW(buildIndexLists(entries(71), {}), IndexListError);
    EXPECT_THROW(buildIndexLists(entries(71), {40000}), IndexListError);
}

TEST(CutItem, RecordItemsAndArrayElements) {
    const Octets ffff{0xFF, 0xFF};
    EXPECT_EQ(cutItem(ffff, 16, 4, 3), (Octets{0x07}));
    EXPECT_EQ(cutItem(ffff, 16, 10, 5), (Octets{0x1F}));  // window starts before the first bit
    const Octets arr{0x11, 0x22, 0x33, 0x44};
    // Offset 24 with length 8 in 32 bits starts at bit 32 - 24 - 8 = 0, the first octet.
    EXPECT_EQ(cutItem(arr, 32, 24, 8), (Octets{0x11}));
    EXPECT_EQ(cutItem(arr, 32, 0, 8), (Octets{0x44}));
    const Octets e4{0xE4};
    EXPECT_EQ(cutItem(e4, 8, 6, 2), (Octets{0x03}));
    EXPECT_EQ(cutItem(e4, 8, 4, 2), (Octets{0x02}));
    EXPECT_EQ(cutItem(e4, 8, 0, 2), (Octets{0x00}));
    EXPECT_EQ(cutItem(arr, 32, 8, 16), (Octets{0x22, 0x33}));
}

TEST(Bits, MergeTakesTheTailOfTheSource) {
    Bits base = Bits::fromOctets(Octets{0xFF, 0xFF});
    // Bits 9 to 11 take 101, the last three bits of 0x05, so the second octet becomes 11011111,
    // 0xDF.
    base.assignTail(16 - 4 - 3, 3, Bits::fromOctets(Octets{0x05}));
    EXPECT_EQ(base.toOctets(), (Octets{0xFF, 0xDF}));
    Bits arr = Bits::fromOctets(Octets{0xE4});
    arr.assignTail(8 - 6 - 2, 2, Bits::fromOctets(Octets{0x00}));
    EXPECT_EQ(arr.toOctets(), (Octets{0x24}));
    Bits zero = Bits::zeros(12);
    zero.assignTail(0, 4, Bits::fromOctets(Octets{0x0A}));
    // Twelve bits fill two octets from the left, with padding at the end.
    EXPECT_EQ(zero.toOctets(), (Octets{0xA0, 0x00}));
    EXPECT_THROW(zero.assignTail(10, 4, Bits::zeros(4)), std::out_of_range);
}

TEST(Bits, SliceReadsZerosOutside) {
    Bits b = Bits::fromOctets(Octets{0x80});
    // The arguments are start and end, so -1 to 7 covers eight bits: one zero from outside, then
    // 1000000.
    EXPECT_EQ(b.slice(-1, 7).toOctets(), (Octets{0x40}));
    EXPECT_EQ(b.slice(4, 12).toOctets(), (Octets{0x00}));
}
