/*
 * Checks the building and parsing of telegrams, from hex fields up to channel records and chunked
 * transfers. A received telegram is first split by the expected code; a reply with another code
 * hands its tail, code byte included, to the refusal classifier. Accepted payloads can then be cut
 * into length-prefixed records or upload chunks. The exceptions carry received and declared sizes,
 * and the tests read those fields because callers can report them.
 */
#include "_Corvane/tmg/telegram.hh"

#include <gtest/gtest.h>

using namespace corvane::tmg;

namespace {
Bytes B(std::initializer_list<int> v) {
    Bytes out;
    for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
    return out;
}
}  // namespace

TEST(TmgHex, FieldsAndDecoding) {
    EXPECT_EQ(hexByte(0x0A), "0A");
    EXPECT_EQ(hexLe16(0x0010), "1000");
    // 264 is 0x0108, so the low byte 08 comes first.
    EXPECT_EQ(hexLe16(264), "0801");
    EXPECT_EQ(hexBe(258, 2), "0102");
    EXPECT_EQ(hexBe(257, 3), "000101");
    EXPECT_EQ(hexBytes(B({0x11, 0xab})), "11AB");
    EXPECT_EQ(fromHex("0900021e02"), B({0x09, 0x00, 0x02, 0x1E, 0x02}));
    EXPECT_THROW(fromHex("123"), std::invalid_argument);
    EXPECT_THROW(fromHex("0G"), std::invalid_argument);
}

TEST(TmgTelegram, SplitsAcceptedReplies) {
    Split s = checkTelegram(B({0x05, 0x00, 0x02, 0x0A, 0x01}), 0x0A, false);
    EXPECT_TRUE(s.accepted);
    EXPECT_EQ(s.data, B({0x01}));
    EXPECT_EQ(s.code, 0x0A);
    EXPECT_FALSE(s.port);
    s = checkTelegram(B({0x05, 0x00, 0x02, 0x0A, 0x01}), 0x0A, true);
    EXPECT_TRUE(s.data.empty());
    EXPECT_EQ(*s.port, 1);
    // Surplus bytes past the length field stay in the payload.
    s = checkTelegram(B({0x06, 0x00, 0x02, 0x09, 0x00, 0x00, 0x77}), 0x09, true);
    EXPECT_EQ(s.data, B({0x00, 0x77}));
}

TEST(TmgTelegram, RefusalsAndMalformedTelegrams) {
    Split s = checkTelegram(B({0x07, 0x00, 0x02, 0x08, 0x01, 0x80, 0x11}), 0x09, true);
    EXPECT_FALSE(s.accepted);
    EXPECT_EQ(s.data, B({0x08, 0x01, 0x80, 0x11}));
    EXPECT_THROW(checkTelegram(B({0x05, 0x00, 0x03, 0x0A, 0x01}), 0x0A, false), BadMarker);
    try {
        checkTelegram(B({0x08, 0x00, 0x02, 0x09, 0x00, 0x00}), 0x09, true);
        FAIL();
    } catch (const ShortTelegram &e) {
        EXPECT_EQ(e.received, 6u);
        EXPECT_EQ(e.declared, 8u);
    }
    EXPECT_THROW(checkTelegram(B({0x02, 0x00}), 0x09, false), MissingByte);
    // The declared length of 3 is met, but there is no code byte to compare.
    EXPECT_THROW(checkTelegram(B({0x03, 0x00, 0x02}), 0x09, false), MissingByte);
    // A 4-byte reply of the expected code has no port byte to return.
    EXPECT_THROW(checkTelegram(B({0x04, 0x00, 0x02, 0x09}), 0x09, true), MissingByte);
    EXPECT_TRUE(checkTelegram(B({0x04, 0x00, 0x02, 0x09}), 0x09, false).data.empty());
}

TEST(TmgTelegram, ClassifiesRefusals) {
    // The tail is code, port and error code. The port must match the one asked for; the next case
    // names port 4 and is therefore unexpected.
    Refusal r = classifyRefusal(B({0x02, 0x01, 0x03}), 1);
    EXPECT_EQ(r.kind, Refusal::Kind::MasterError);
    EXPECT_EQ(r.masterCode, 3);
    EXPECT_EQ(classifyRefusal(B({0x02, 0x04, 0x03}), 1).kind, Refusal::Kind::Unexpected);
    EXPECT_EQ(classifyRefusal(B({0x05, 0x01}), 1).kind, Refusal::Kind::Unexpected);
    r = classifyRefusal(B({0x05, 0x01, 0x80, 0x11, 0x00}), 1);
    EXPECT_EQ(r.kind, Refusal::Kind::IoLink);
    // The two error bytes 0x80 and 0x11 form one 16-bit value, high byte first.
    EXPECT_EQ(r.errorCode * 256 + r.addCode, 0x8011);
}

TEST(TmgRecords, SplitsChannelRecords) {
    Bytes reply = B({0x03, 0xAA, 0xBB, 0x08, 0x02, 0xCC, 0x08, 0x02, 0x01, 0x00, 0x01, 0x00});
    // With the flag set, the last byte of a record is its status and the length counts it: 03 AA
    // BB 08 gives two data bytes and status 8. A record of length 1 has a status but no data.
    auto in = splitChannelRecords(reply, true);
    ASSERT_EQ(in.size(), 4u);
    EXPECT_EQ(in[0].data, B({0xAA, 0xBB}));
    EXPECT_EQ(in[0].status, 8);
    EXPECT_EQ(in[2].data, B({0x01}));
    EXPECT_TRUE(in[3].data.empty());
    auto out = splitChannelRecords(reply, false);
    EXPECT_EQ(out[0].data, B({0xAA, 0xBB, 0x08}));
    auto empty = splitChannelRecords(B({0x00, 0x00}), true);
    EXPECT_EQ(empty.size(), 2u);
    EXPECT_EQ(empty[1].status, 0);
    // The second record declares five bytes and only one follows.
    EXPECT_THROW(splitChannelRecords(B({0x01, 0x00, 0x05, 0x01}), true), RecordOverrun);
    Bytes rec;
    appendRecord(rec, B({0xBB, 0xCC}));
    appendRecord(rec, {});
    EXPECT_EQ(rec, B({0x02, 0xBB, 0xCC, 0x00}));
    // The length prefix is one byte, so 255 is the longest record.
    EXPECT_THROW(appendRecord(rec, Bytes(256)), std::length_error);
}

TEST(TmgChunks, ParsesUploadChunks) {
    // The first byte holds the final flag in bit 7 and the index below it, followed by a
    // little-endian length. Only the two declared bytes are kept and 0x33 is dropped.
    Chunk c = parseChunk(B({0x80, 0x02, 0x00, 0x11, 0x22, 0x33}));
    EXPECT_FALSE(c.marker);
    EXPECT_TRUE(c.final);
    EXPECT_EQ(c.index, 0);
    EXPECT_EQ(c.data, B({0x11, 0x22}));
    EXPECT_TRUE(parseChunk(B({0x01})).marker);
    for (const Bytes &two : {B({0x00, 0x05}), B({0x80, 0x00})}) {  // N without its high byte: always short
        try {
            parseChunk(two);
            FAIL();
        } catch (const ChunkShort &e) {
            // Present is the size minus the three header bytes, 2 - 3 = -1, so a cut header
            // differs from a chunk with no data yet.
            EXPECT_EQ(e.present, -1);
            EXPECT_EQ(e.declared, two[1]);
        }
    }
    try {
        parseChunk(B({0x00, 0x05, 0x00}));
        FAIL();
    } catch (const ChunkShort &e) {
        EXPECT_EQ(e.present, 0);
        EXPECT_EQ(e.declared, 5u);
    }
    c = parseChunk(B({0x05, 0x00, 0x00}));
    EXPECT_FALSE(c.final);
    EXPECT_EQ(c.index, 5);
    EXPECT_TRUE(c.data.empty());
}

TEST(TmgChunks, BuildsAndPlansDownloadChunks) {
    // The telegram has 8 header bytes and 3 data bytes, hence 0B in front; 81 marks the final
    // chunk with index 1.
    EXPECT_EQ(chunkTelegram(1, 0x81, B({1, 2, 3})), "0B0002170181030001020" "3");
    ChunkPlan p = planChunks(300, 128);
    EXPECT_EQ(p.full, 2u);
    EXPECT_EQ(p.finalLength, 44u);
    // An exact multiple ends with a full final chunk, not an empty one: 256 bytes are one full
    // chunk plus a final 128.
    p = planChunks(256, 128);
    EXPECT_EQ(p.full, 1u);
    EXPECT_EQ(p.finalLength, 128u);
    p = planChunks(5, 128);
    EXPECT_EQ(p.full, 0u);
    EXPECT_EQ(p.finalLength, 5u);
    EXPECT_THROW(planChunks(5, 0), std::invalid_argument);
}
