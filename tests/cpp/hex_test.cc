/*
 * Checks that bytes become two-digit hex pairs in either letter case, with the delimiter only
 * between pairs, so empty input yields an empty string.
 */
#include "common/hex.hh"

#include <gtest/gtest.h>

#include <array>

using kx::pure::toHexDelim;
using kx::pure::toHexLowerDelim;

TEST(Hex, UpperPairsJoined) {
    std::array<std::uint8_t, 3> b{0xAB, 0x0c, 0xEF};
    EXPECT_EQ(toHexDelim(b), "AB0CEF");
    EXPECT_EQ(toHexDelim(b, "."), "AB.0C.EF");
    EXPECT_EQ(toHexDelim(b, " "), "AB 0C EF");
    EXPECT_EQ(toHexLowerDelim(b, "."), "ab.0c.ef");
}

TEST(Hex, EmptyInput) { EXPECT_EQ(toHexDelim({}, "."), ""); }
