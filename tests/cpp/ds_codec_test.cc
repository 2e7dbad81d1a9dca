/*
 * Checks the byte form of data storage entries through literal bytes and round trips. An entry is
 * a four-byte head (two index bytes in the chosen order, subindex, data length) followed by its
 * data. Encoding and decoding must be given the same byte order. Failures are told apart by
 * exception type: a cut head, data that runs past the content, and a field that does not fit its
 * bytes.
 */
#include "_CorvaneBase/master/ds_codec.hh"

#include <gtest/gtest.h>

#include <vector>

using namespace corvanebase::pure;
using Bytes = std::vector<std::uint8_t>;

TEST(DsCodec, EncodesEntriesInTheCallersByteOrder) {
    std::vector<DsEntry> entries{{0x40, 0, {0x01, 0x02}}};
    EXPECT_EQ(encodeDsContent(entries, ByteOrder::Big), (Bytes{0x00, 0x40, 0x00, 0x02, 0x01, 0x02}));
    EXPECT_EQ(encodeDsContent(entries, ByteOrder::Little), (Bytes{0x40, 0x00, 0x00, 0x02, 0x01, 0x02}));
    EXPECT_TRUE(encodeDsContent({}, ByteOrder::Big).empty());
}

TEST(DsCodec, RoundTripKeepsOrderAndEmptyData) {
    // Covers both ends of the data length, 0 and 255, and an index whose two bytes differ, so a
    // swapped order would show.
    std::vector<DsEntry> entries{{0x1234, 7, {0xAA}}, {0x0100, 0, {}}, {0xFFFF, 255, Bytes(255, 0x5A)}};
    for (ByteOrder order : {ByteOrder::Big, ByteOrder::Little}) {
        Bytes content = encodeDsContent(entries, order);
        // Three heads of 4 bytes plus 1, 0 and 255 data bytes make 268.
        EXPECT_EQ(content.size(), 4u * 3 + 1 + 0 + 255);
        std::vector<DsEntry> back = decodeDsContent(content, order);
        ASSERT_EQ(back.size(), entries.size());
        for (std::size_t i = 0; i < back.size(); ++i) {
            EXPECT_EQ(back[i].index, entries[i].index);
            EXPECT_EQ(back[i].subindex, entries[i].subindex);
            EXPECT_EQ(back[i].data, entries[i].data);
        }
    }
}

TEST(DsCodec, DecoderStopsAtIndexZero) {
    // The three zero bytes at the end are shorter than a head, yet they end the list without
    // DsHeadCut because the index is read as 0.
    Bytes content{0x00, 0x40, 0x00, 0x02, 0x01, 0x02, 0x00, 0x00, 0x00};
    std::vector<DsEntry> e = decodeDsContent(content, ByteOrder::Big);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].index, 64);
    EXPECT_EQ(e[0].data, (Bytes{0x01, 0x02}));
    // A single zero byte behind the last entry reads as index 0 too.
    content = {0x00, 0x40, 0x00, 0x00, 0x00};
    EXPECT_EQ(decodeDsContent(content, ByteOrder::Big).size(), 1u);
    // An index of 0 is written like any other; a reader stops there.
    Bytes zero = encodeDsContent(std::vector<DsEntry>{{0, 1, {9}}}, ByteOrder::Big);
    EXPECT_EQ(zero, (Bytes{0, 0, 1, 1, 9}));
    EXPECT_TRUE(decodeDsContent(zero, ByteOrder::Big).empty());
}

TEST(DsCodec, MalformedContentIsRejected) {
    Bytes content{0x00, 0x40, 0x00, 20, 1, 2, 3, 4, 5, 6};  // 10 bytes, 20 declared
    try {
        decodeDsContent(content, ByteOrder::Big);
        FAIL() << "no error";
    } catch (const DsTooShort &e) {
        EXPECT_EQ(e.contentLength, 10);
        // The entry would end at its 4-byte head plus 20 declared bytes.
        EXPECT_EQ(e.entryEnd, 24);
    }
    // Three bytes with index 0x40 are a cut head, and so is a single byte that is not zero.
    EXPECT_THROW(decodeDsContent(Bytes{0x00, 0x40, 0x00}, ByteOrder::Big), DsHeadCut);
    EXPECT_THROW(decodeDsContent(Bytes{0x05}, ByteOrder::Big), DsHeadCut);
}

TEST(DsCodec, FieldsOutOfRangeAreRefusedWithoutPartialOutput) {
    using F = DsFieldRange::Field;
    struct Case {
        DsEntry entry;
        F field;
    };
    // Each case puts one field just outside its range: 0 to 0xFFFF for the index, 0 to 255 for
    // subindex and length.
    std::vector<Case> cases{{{0x10000, 0, {}}, F::Index},
                            {{-1, 0, {}}, F::Index},
                            {{1, 256, {}}, F::Subindex},
                            {{1, 0, Bytes(256, 0)}, F::Length}};
    for (const Case &c : cases) {
        // The byte already in the buffer must be all that is left after the throw, which shows
        // that the fields are checked before any is appended.
        Bytes out{0xEE};
        try {
            appendDsEntry(out, c.entry, ByteOrder::Big);
            FAIL() << "no error";
        } catch (const DsFieldRange &e) {
            EXPECT_EQ(e.field, c.field);
        }
        EXPECT_EQ(out, Bytes{0xEE});
    }
}
