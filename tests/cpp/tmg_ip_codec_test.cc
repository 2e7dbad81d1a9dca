/*
 * Checks the parsing of datagrams that start with a little-endian length, a format byte and a
 * code. A reply is split against the code the caller expects, while other datagrams are sorted by
 * kind first. Payload positions are returned as offsets into the caller's bytes. The remaining
 * tests cover the fixed field positions of two info payloads and the bytes and text of outgoing
 * requests.
 */
#include "_Corvane/tmg/ip_codec.hh"

#include <gtest/gtest.h>

#include <vector>

using namespace tmgudp;
using V = std::vector<std::uint8_t>;

TEST(TmgIpReplyCheck, SplitsWithAndWithoutPort) {
    V r{0x05, 0x00, 0x02, 0x0A, 0x01};
    ReplySplit a = checkReply(r, 0x0A, false);
    EXPECT_TRUE(a.matched);
    // Four bytes precede the payload: length, format and code. When the port is asked for, byte 4
    // is taken as the port and the payload starts one later.
    EXPECT_EQ(a.payloadStart, 4u);
    EXPECT_EQ(a.port, -1);
    ReplySplit b = checkReply(r, 0x0A, true);
    EXPECT_EQ(b.payloadStart, 5u);
    EXPECT_EQ(b.port, 1);
    EXPECT_EQ(b.code, 0x0A);
}

TEST(TmgIpReplyCheck, OtherCodeGivesTail) {
    V r{0x07, 0x00, 0x02, 0x08, 0x01, 0x80, 0x11};
    ReplySplit s = checkReply(r, 0x09, true);
    EXPECT_FALSE(s.matched);
    // For another code the tail starts at the code byte itself, so the caller can still see which
    // code came back.
    EXPECT_EQ(s.payloadStart, 3u);
    // a 4-byte reply of another code is a tail too, also with the port asked for
    EXPECT_FALSE(checkReply(V{0x04, 0x00, 0x02, 0x67}, 0x09, true).matched);
}

TEST(TmgIpReplyCheck, LongerThanDeclaredPasses) {
    // Seven bytes arrive but only five are declared; surplus is accepted, only a shortage is an
    // error.
    V r{0x05, 0x00, 0x02, 0x67, 0x00, 0xAA, 0xBB};
    EXPECT_TRUE(checkReply(r, 0x67, true).matched);
}

TEST(TmgIpReplyCheck, EnvelopeErrors) {
    // The try block is needed to inspect kind and message. FAIL leaves the test at once if nothing
    // was thrown.
    try {
        checkReply(V{0x08, 0x00, 0x02, 0x09, 0x01, 0x00}, 0x09, true);
        FAIL();
    } catch (const TelegramError &e) {
        EXPECT_EQ(e.kind, TelegramError::Length);
        EXPECT_STREQ(e.what(), "Wrong data length: 6/8 Bytes");
    }
    try {
        checkReply(V{0x09, 0x00, 0x03, 0x0A, 0x01}, 0x0A, true);  // length wrong too: format first
        FAIL();
    } catch (const TelegramError &e) {
        EXPECT_EQ(e.kind, TelegramError::Format);
        EXPECT_STREQ(e.what(), "Invalid data format: 09.00.03.0A.01");
    }
    // The code matches and the length is right, but there is no byte left for the requested port.
    EXPECT_THROW(checkReply(V{0x04, 0x00, 0x02, 0x67}, 0x67, true), TelegramError);
    EXPECT_THROW(checkReply(V{0x02, 0x00}, 0x67, false), TelegramError);
}

TEST(TmgIpClassify, Kinds) {
    EXPECT_EQ(classify(V{6, 0, 2, 4, 1, 0}), Kind::Event);
    EXPECT_EQ(classify(V{6, 0, 2, 0x20, 1, 0}), Kind::Stream);
    EXPECT_EQ(classify(V{5, 0, 2, 0x67, 0}), Kind::Reply);
    // Code 4 means an event only together with format byte 2.
    EXPECT_EQ(classify(V{5, 0, 3, 0x04, 0}), Kind::Reply);
    EXPECT_EQ(classify(V{5, 0, 2}), Kind::Short);
}

TEST(TmgIpClassify, ShortDatagramIsRefused) {
    try {
        refuseShort(V{3, 0, 2});
        FAIL();
    } catch (const TelegramError &e) {
        EXPECT_EQ(e.kind, TelegramError::Short);
        EXPECT_STREQ(e.what(), "Telegram too short: 03.00.02");
    }
    EXPECT_THROW(refuseShort(V{}), TelegramError);
    EXPECT_NO_THROW(refuseShort(V{4, 0, 2, 0x67}));
}

TEST(TmgIpMasterInfo, DecodesFields) {
    // Firmware text starts at byte 0 and ends at the first zero, vendor is at 6, device at 8 and
    // stack text at 11. 0x0378 is 888 and 0x515042 is 5328962. The closing zero is part of the 15
    // bytes needed.
    V p{0x33, 0x31, 0x30, 0, 0, 0, 0x03, 0x78, 0x51, 0x50, 0x42, 0x32, 0x30, 0x31, 0};
    MasterInfoFields f = decodeMasterInfo(p);
    EXPECT_EQ(f.firmware, (V{'3', '1', '0'}));
    EXPECT_EQ(f.vendorId, 888u);
    EXPECT_EQ(f.deviceId, 5328962u);
    EXPECT_EQ(f.stack, (V{'2', '0', '1'}));
    p.pop_back();
    EXPECT_THROW(decodeMasterInfo(p), std::length_error);
}

TEST(TmgIpDiscovery, DecodesEndRelativeFields) {
    V a(60, 0);
    a[6] = 0x00; a[7] = 0x19; a[8] = 0x31; a[9] = 0x0A; a[10] = 0xB2; a[11] = 0xFF;
    const char name[] = "BNI";
    for (int i = 0; i < 3; ++i) a[21 + i] = name[i];
    // In this 60-byte datagram the firmware, vendor and device fields begin 15, 9 and 7 bytes
    // before the end, the same spacing as in the master info payload.
    a[45] = '2'; a[46] = '0'; a[47] = '5';
    a[51] = 0x03; a[52] = 0x78;
    a[53] = 0x51; a[54] = 0x50; a[55] = 0x42;
    DiscoveryFields f = decodeDiscovery(a);
    EXPECT_EQ(f.mac, "00:19:31:0A:B2:FF");
    EXPECT_EQ(f.firmware, (V{'2', '0', '5'}));
    EXPECT_EQ(f.vendorId, 888u);
    EXPECT_EQ(f.deviceId, 5328962u);
    EXPECT_EQ(f.name, (V{'B', 'N', 'I'}));
}

TEST(TmgIpDiscovery, RejectsShortAndUnterminated) {
    // Parentheses matter: V(21, 0) is 21 zero bytes, one too few to reach the name at byte 21.
    EXPECT_THROW(decodeDiscovery(V(21, 0)), std::invalid_argument);
    // With no zero byte after position 21 the name never ends, so the datagram is refused; a zero
    // right there gives an empty name.
    V a(30, 0x41);
    EXPECT_THROW(decodeDiscovery(a), std::invalid_argument);
    a[21] = 0;
    EXPECT_TRUE(decodeDiscovery(a).name.empty());
}

TEST(TmgIpRequests, DiscoveryAndStopAndClock) {
    V req = discoveryRequest();
    ASSERT_EQ(req.size(), 43u);
    // The first byte is the request's own length, 0x2B = 43.
    EXPECT_EQ(req[0], 0x2B);
    EXPECT_EQ(req[3], 0x96);
    EXPECT_EQ(req[5], 0x10);
    EXPECT_EQ(req[42], 0x00);
    EXPECT_EQ(std::string(kFactoryResetHead).size(), 86u);
    EXPECT_EQ(clockText(0x6592A940, false), "6592A940");
    // The flag reverses the four bytes, not the hex digits within them. A time of zero gives empty
    // text.
    EXPECT_EQ(clockText(0x6592A940, true), "40A99265");
    EXPECT_EQ(clockText(0, false), "");
    EXPECT_THROW(clockText(-1, false), std::out_of_range);
}
