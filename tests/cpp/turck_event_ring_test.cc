// The Turck event ring walk: per-port lists oldest first, the newest `num` flagged.
#include "_Corvane/turck/event_ring.hh"

#include <gtest/gtest.h>

#include <vector>

namespace er = turck::event_ring;

namespace {
// Builds a ring with a four-byte header, offset and count as little-endian 16-bit values, followed
// by 8-byte records. Each record carries its slot number in its first and last byte, so a test can
// tell which slot an entry came from. The tail adds bytes that do not form a full record.
std::vector<std::uint8_t> ring(unsigned offs, unsigned num, const std::vector<std::uint8_t> &ports,
                               std::size_t tail = 0) {
    std::vector<std::uint8_t> r{static_cast<std::uint8_t>(offs), 0, static_cast<std::uint8_t>(num), 0};
    for (std::size_t i = 0; i < ports.size(); ++i) {
        std::uint8_t rec[8] = {static_cast<std::uint8_t>(i), 0, 0, 0, ports[i], 0x54, 0x00, static_cast<std::uint8_t>(i)};
        r.insert(r.end(), rec, rec + 8);
    }
    r.insert(r.end(), tail, 0xEE);
    return r;
}

std::vector<std::pair<bool, int>> walkOf(const er::History &h, int key) {
    std::vector<std::pair<bool, int>> out;
    // at throws if the port has no list, so a missing key fails the test.
    for (const auto &e : h.ports.at(key)) out.emplace_back(e.ists, e.ret[0]);
    return out;
}
}  // namespace

TEST(TurckEventRing, OrderAndFlags) {
    using V = std::vector<std::pair<bool, int>>;
    EXPECT_EQ(walkOf(er::walk(ring(0, 4, {1, 1, 1, 1})), 0), (V{{true, 0}, {true, 1}, {true, 2}, {true, 3}}));
    // The offset names the oldest slot: starting at 2 the walk goes 2, 3, 0, 1, and only the last
    // one visited is flagged.
    EXPECT_EQ(walkOf(er::walk(ring(2, 1, {1, 1, 1, 1})), 0), (V{{false, 2}, {false, 3}, {false, 0}, {true, 1}}));
    EXPECT_EQ(walkOf(er::walk(ring(0, 0, {1, 1}, 5)), 0), (V{{false, 0}, {false, 1}}));
}

TEST(TurckEventRing, PortKeysAndRecordBytes) {
    // The key is one less than the port number: 0x93 gives 2, 0x01 gives 0 and 0x00 gives -1. The
    // count of 3 spans the whole ring and not one port, so only slot 0 stays unflagged.
    er::History h = er::walk(ring(0, 3, {0x93, 0x00, 0x01, 0x93}));
    ASSERT_EQ(h.ports.size(), 3u);
    EXPECT_EQ(h.ports.at(2).size(), 2u);
    EXPECT_EQ(h.ports.at(-1).size(), 1u);
    const auto &e = h.ports.at(0).front();
    EXPECT_EQ(e.ret[4], 0x54);  // the port byte is left out
    EXPECT_EQ(e.ret[6], 2);
    EXPECT_FALSE(h.ports.at(2).front().ists);
    EXPECT_TRUE(h.ports.at(2).back().ists);
}

TEST(TurckEventRing, ShortAndBadRings) {
    EXPECT_TRUE(er::walk(ring(0, 0, {}, 7)).ports.empty());
    // Four records allow offsets 0 to 3.
    EXPECT_EQ(er::walk(ring(4, 0, {1, 1, 1, 1})).error, er::Error::OffsetOutOfRange);
    std::vector<std::uint8_t> t{0x10, 0x27, 0, 0};
    EXPECT_EQ(er::systemTime(t), 10000u);
}
