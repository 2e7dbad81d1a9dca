/*
 * Checks the writer and reader of a stored data image in two layouts, classic and V3, chosen by a
 * flag the caller passes. Both put a CRC in front, then a header with checksum, vendor and device
 * ID, then the content. The worked byte strings serve both directions, so writer and reader are
 * held to the same layout. The reader tests also fix which check answers first when several would
 * fail.
 */
#include "_Corvane/tmg/ds_image.hh"

#include <gtest/gtest.h>

#include <string>

using namespace corvane::tmg::ds;

namespace {
Bytes B(std::initializer_list<int> v) {
    Bytes out;
    for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
    return out;
}
const Header kHeader{0x11223344, 0x0456, 0x010203};
const Bytes kClassicContent = B({0x10, 0x00, 0x00, 0x02, 0xAA, 0xBB});
const Bytes kV3Content = B({0x00, 0x10, 0x00, 0x02, 0xAA, 0xBB});
// Bytes 2 and 3 hold a little-endian length that covers all but the CRC: 13 header bytes + 6
// content bytes = 19, or 0x13. The IDs that follow are big-endian.
const Bytes kClassic = B({0xE6, 0x40, 0x13, 0x00, 0x11, 0x22, 0x33, 0x44, 0x04, 0x56, 0x01,
                          0x02, 0x03, 0x00, 0x00, 0x10, 0x00, 0x00, 0x02, 0xAA, 0xBB});
// Here bytes 2 and 3 are a fixed mark, 0x1F41, and the little-endian length at bytes 5 and 6
// counts only the content, 6.
const Bytes kV3 = B({0xD6, 0x3C, 0x41, 0x1F, 0x01, 0x06, 0x00, 0x11, 0x22, 0x33, 0x44, 0x04, 0x56,
                     0x01, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x02, 0xAA, 0xBB});
}  // namespace

TEST(TmgDsCrc, CheckValues) {
    std::string text = "123456789";
    Bytes data(text.begin(), text.end());
    EXPECT_EQ(crc16(data, 0), 0x31C3);
    EXPECT_EQ(crc16(data, 0xFFFF), 0x29B1);
    EXPECT_EQ(crc16({}, 0xFFFF), 0xFFFF);
    // Only the low 16 bits of the start value are used.
    EXPECT_EQ(crc16({}, 0x12345), 0x2345);
}

TEST(TmgDsImage, WritesTheWorkedExamples) {
    EXPECT_EQ(buildImage(kHeader, 6, kClassicContent, false), kClassic);
    EXPECT_EQ(buildImage(kHeader, 6, kV3Content, true), kV3);
    Header wide = kHeader;
    // Only the low three bytes of the device ID are written, so the top byte 0x7F leaves the image
    // unchanged.
    wide.did = 0x7F010203;
    EXPECT_EQ(buildImage(wide, 6, kClassicContent, false), kClassic);
}

TEST(TmgDsImage, RefusesValuesThatDoNotFit) {
    Header h = kHeader;
    h.vid = 0x10000;
    EXPECT_THROW(buildImage(h, 0, {}, false), FieldRange);
    h = kHeader;
    h.did = 0x100000000ull;
    EXPECT_THROW(buildImage(h, 0, {}, false), FieldRange);
    // The classic length adds 13, and 0xFFFF - 12 + 13 = 0x10000 no longer fits; V3 stores the
    // length as given.
    EXPECT_THROW(buildImage(kHeader, 0xFFFF - 12, {}, false), FieldRange);
    EXPECT_NO_THROW(buildImage(kHeader, 0xFFFF, {}, true));
}

TEST(TmgDsImage, ReadsTheWorkedExamples) {
    Image img = parseImage(kClassic, false);
    EXPECT_FALSE(img.empty);
    EXPECT_EQ(img.header.vid, 0x0456u);
    EXPECT_EQ(img.header.did, 0x010203u);
    EXPECT_EQ(img.header.chksum, 0x11223344u);
    EXPECT_EQ(img.content, kClassicContent);
    img = parseImage(kV3, true);
    EXPECT_EQ(img.content, kV3Content);
}

TEST(TmgDsImage, ReaderChecksInOrder) {
    try {
        parseImage(kClassic, true);
        FAIL();
    } catch (const WrongSize &e) {
        // Read as V3, the 21 bytes leave 21 - 19 = 2 for content, and bytes 5 and 6, 0x22 0x33,
        // read as length 0x3322 = 13090.
        EXPECT_EQ(e.have, 2);
        EXPECT_EQ(e.field, 13090u);
    }
    try {
        parseImage(kV3, false);
        FAIL();
    } catch (const WrongSize &e) {
        EXPECT_EQ(e.have, 23);
        EXPECT_EQ(e.field, 8001u);
    }
    try {
        parseImage({}, true);
        FAIL();
    } catch (const WrongSize &e) {
        // The size is signed, so a missing 19-byte header shows as -19 and does not wrap around.
        EXPECT_EQ(e.have, -19);
        EXPECT_EQ(e.field, 0u);
    }
    EXPECT_TRUE(parseImage(B({0x12, 0x34}), false).empty);
    Bytes bad = kClassic;
    bad.back() = 0xBA;
    EXPECT_THROW(parseImage(bad, false), CrcMismatch);
    Bytes magic = kV3;
    magic[2] = 0x42;
    EXPECT_THROW(parseImage(magic, true), UnknownHeader);
    Bytes noVendor = kClassic;
    noVendor[8] = noVendor[9] = 0;  // CRC now wrong, but vendor 0 reads as empty
    EXPECT_TRUE(parseImage(noVendor, false).empty);
}

TEST(TmgDsImage, EmptyContent) {
    Bytes classic = buildImage(kHeader, 0, {}, false);
    EXPECT_EQ(classic[2], 13);
    Image img = parseImage(classic, false);
    EXPECT_FALSE(img.empty);
    EXPECT_TRUE(img.content.empty());
    Bytes v3 = buildImage(kHeader, 0, {}, true);
    // Zero content length means an empty image in V3, while the classic image above still counts
    // as present.
    EXPECT_TRUE(parseImage(v3, true).empty);
}
