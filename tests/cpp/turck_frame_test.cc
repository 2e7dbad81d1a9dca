// The Turck TCP frame, CRC, ISDU block, HTTP request and discovery frame.
#include "_Corvane/turck/frame.hh"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <stdexcept>

namespace f = turck::frame;

namespace {

// Turns blank-separated hex pairs into bytes. Empty text gives no bytes, which the table below
// uses for requests without a group or data.
f::Bytes hex(const std::string &text) {
    f::Bytes out;
    std::istringstream in(text);
    std::string pair;
    while (in >> pair) out.push_back(static_cast<std::uint8_t>(std::stoul(pair, nullptr, 16)));
    return out;
}

// One request with the exact frame it must produce; the group and data are hex text for the helper
// above.
struct Worked {
    const char *what;
    int idx;
    const char *gom;
    int port;
    const char *data;
    const char *frame;
};

// A long frame is AA, index, 09, a little-endian content length, the three group bytes, the port,
// a little-endian count, the data and the CRC with its low byte first. The length covers 8 fixed
// bytes plus data, so the name write with 4 data bytes has 0C 00. A read with index 71 carries the
// count 1 and no data. Index 37 uses a short form with neither port nor data.
const Worked kWorked[] = {
    {"MAC index request", 37, "", 0, "", "AA 25 01 00 00 3C 2D"},
    {"index request ignores port and data", 37, "", 5, "01 02", "AA 25 01 00 00 3C 2D"},
    {"refresh read", 71, "10 00 0F", 0, "", "AA 47 09 08 00 10 00 0F 00 00 00 01 00 E7 4F"},
    {"port PD read", 71, "07 00 3C", 2, "", "AA 47 09 08 00 07 00 3C 00 02 00 01 00 4A 7A"},
    {"name write", 72, "01 00 2D", 0, "61 62 63 00", "AA 48 09 0C 00 01 00 2D 00 00 00 04 00 61 62 63 00 42 B4"},
    {"firmware read", 71, "01 00 42", 0, "", "AA 47 09 08 00 01 00 42 00 00 00 01 00 2E A2"},
    {"diagnostics read", 71, "13 00 3C", 3, "", "AA 47 09 08 00 13 00 3C 00 03 00 01 00 57 2B"},
    {"block write", 72, "39 10 44", 0, "00 01 02 03", "AA 48 09 0C 00 39 10 44 00 00 00 04 00 00 01 02 03 23 68"},
    {"pd read port 1", 71, "07 00 3C", 1, "", "AA 47 09 08 00 07 00 3C 00 01 00 01 00 87 5F"},
    {"name ab", 72, "01 00 2D", 0, "61 62 00", "AA 48 09 0B 00 01 00 2D 00 00 00 03 00 61 62 00 A3 B8"},
    {"isdu request", 72, "09 00 3C", 0, "08 01 FE 4A 03 00 10 00",
     "AA 48 09 10 00 09 00 3C 00 00 00 08 00 08 01 FE 4A 03 00 10 00 33 29"},
    {"isdu read", 71, "09 00 3C", 0, "", "AA 47 09 08 00 09 00 3C 00 00 00 01 00 31 73"},
    {"isdu write", 72, "09 00 3C", 0, "08 02 FE 4A 02 00 18 00 41",
     "AA 48 09 11 00 09 00 3C 00 00 00 09 00 08 02 FE 4A 02 00 18 00 41 32 D1"},
};

}  // namespace

TEST(TurckFrame, WorkedRequestsByteForByte) {
    for (const Worked &w : kWorked) {
        f::Bytes gom = hex(w.gom), data = hex(w.data);
        EXPECT_EQ(f::request(static_cast<std::uint8_t>(w.idx), gom, static_cast<std::uint8_t>(w.port), data),
                  hex(w.frame))
            << w.what;
    }
}

TEST(TurckFrame, CrcCheckValueAndReflection) {
    const std::string digits = "123456789";
    f::Bytes d(digits.begin(), digits.end());
    EXPECT_EQ(f::crc16(d), 0x6F91);
    // Empty input returns the start value, which shows that no final inversion is applied.
    EXPECT_EQ(f::crc16({}), 0xFFFF);
    EXPECT_EQ(f::reflectBits(16, 1), 0x8000u);
    EXPECT_EQ(f::reflectBits(16, 0x1021), 0x8408u);
    // Only the low four bits take part: 0x13 is cut to 0011 and reversed to 1100, 12.
    EXPECT_EQ(f::reflectBits(4, 0x13), 12u);
    const auto &t = f::reflectTable();
    EXPECT_EQ(t[1], 128);
    EXPECT_EQ(t[15], 240);
    EXPECT_EQ(t[170], 85);
    // Reversing the bits of a byte twice must give the byte back, which checks the full table
    // without listing it.
    for (int i = 0; i < 256; ++i) EXPECT_EQ(t[t[i]], i);
}

// A straightforward bitwise CRC-16/MCRF4XX (reflected polynomial 0x8408).
static std::uint16_t referenceCrc(const f::Bytes &d) {
    unsigned crc = 0xFFFF;
    for (std::uint8_t b : d) {
        crc ^= b;
        // Data goes in lowest bit first, so the register shifts right and the polynomial is
        // applied when a 1 falls out.
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1;
    }
    return static_cast<std::uint16_t>(crc);
}

TEST(TurckFrame, CrcMatchesReferenceOnRandomData) {
    // The fixed seed makes a failure repeatable. Lengths run from 0 to 299, so empty input can
    // occur as well.
    std::mt19937 rng(7);
    for (int n = 0; n < 200; ++n) {
        f::Bytes d(rng() % 300);
        for (auto &b : d) b = static_cast<std::uint8_t>(rng());
        EXPECT_EQ(f::crc16(d), referenceCrc(d));
    }
}

TEST(TurckFrame, ReplyChecksInOrder) {
    // The reply repeats the index after AA, then 49, the content length 03 00, three content bytes
    // and the CRC. The last argument selects which third byte is expected: 49 here, while the
    // short-form reply at the end of this test has 41.
    auto ok = f::checkReply(71, hex("AA 47 49 03 00 01 02 03 CA 46"), true);
    EXPECT_EQ(ok.error, f::ReplyError::None);
    EXPECT_EQ(ok.contentLen, 3u);
    EXPECT_EQ(f::checkReply(71, hex("AA 47 49 00 00 1A 4D"), true).error, f::ReplyError::None);
    EXPECT_EQ(f::checkReply(71, hex("AA 47 49 03 00 01 02 03 CA 46"), false).error, f::ReplyError::Head);
    EXPECT_EQ(f::checkReply(72, hex("AA 47 49 03 00 01 02 03 CA 46"), true).error, f::ReplyError::Head);
    // Seven bytes is the smallest reply, five of head and two of CRC, so six are too few even for
    // empty content.
    EXPECT_EQ(f::checkReply(71, hex("AA 47 49 00 00 1A"), true).error, f::ReplyError::Underrun);
    EXPECT_EQ(f::checkReply(71, hex("AA 47 49 03 00 01 02 03 CA 46 00"), true).error, f::ReplyError::Length);
    // wrong head and wrong CRC: the head is reported
    EXPECT_EQ(f::checkReply(71, hex("AB 47 49 00 00 00 00"), true).error, f::ReplyError::Head);
    auto bad = f::checkReply(71, hex("AA 47 49 03 00 01 02 04 CA 46"), true);
    EXPECT_EQ(bad.error, f::ReplyError::Crc);
    auto crc = f::crc16(hex("AA 47 49 03 00 01 02 04"));
    // The expected CRC is computed over the bytes before the received one and stored low byte
    // first, as on the wire.
    EXPECT_EQ(bad.expectedCrc[0], crc & 0xFF);
    EXPECT_EQ(bad.expectedCrc[1], crc >> 8);
    EXPECT_EQ(f::checkReply(65, hex("AA 41 41 00 00 00 00"), false).error, f::ReplyError::Crc);
}

TEST(TurckFrame, ExpectedLengthOfPartialReplies) {
    EXPECT_EQ(f::expectedReplyLength({}), 0u);
    // Four bytes do not yet hold the complete length field, so 0 means the size is still unknown.
    EXPECT_EQ(f::expectedReplyLength(hex("AA 47 49 03")), 0u);
    // Five head bytes, three content bytes and two CRC bytes make 10.
    EXPECT_EQ(f::expectedReplyLength(hex("AA 47 49 03 00")), 10u);
    EXPECT_EQ(f::expectedReplyLength(hex("AA 47 49 00 08 01")), 0x800u + 7);
    // A buffer that does not start with AA reports the two bytes it already holds, so waiting for
    // more ends there.
    EXPECT_EQ(f::expectedReplyLength(hex("55 47")), 2u);
}

TEST(TurckFrame, OverflowsAreRefused) {
    f::Bytes gom = hex("09 00 3C");
    // The content is 8 fixed bytes plus data and must fit 16 bits: 0xFFFF - 7 + 8 is 0x10000, one
    // too many, and removing one byte just fits.
    f::Bytes big(0xFFFF - 7);
    EXPECT_THROW(f::request(72, gom, 0, big), std::overflow_error);
    big.pop_back();
    EXPECT_NO_THROW(f::request(72, gom, 0, big));
    EXPECT_THROW(f::isduBlock(256, 0, 0, hex("03"), {}), std::overflow_error);
    EXPECT_THROW(f::isduBlock(1, 0x10000, 0, hex("03"), {}), std::overflow_error);
    EXPECT_THROW(f::isduBlock(1, 0, -1, hex("03"), {}), std::overflow_error);
    EXPECT_THROW(f::httpRequest(gom, {}, 256), std::overflow_error);
}

TEST(TurckFrame, IsduBlockAndHttpRequest) {
    EXPECT_EQ(f::isduBlock(1, 16, 0, hex("03"), {}), hex("08 01 FE 4A 03 00 10 00"));
    // The second argument is written high byte first, 12 34, unlike the little-endian lengths in
    // the frames.
    EXPECT_EQ(f::isduBlock(4, 0x1234, 5, hex("02"), {}), hex("08 04 FE 4A 02 12 34 05"));
    // The length 0C counts what follows the first seven bytes: 3 group bytes, 5 zeros and a 4-byte
    // data length make 12. Data adds to both lengths, as the next request shows with 10 and 04.
    EXPECT_EQ(f::httpRequest(hex("10 00 0F"), {}, 1), hex("08 0C 00 01 00 00 00 10 00 0F 00 00 00 00 00 00 00 00 00"));
    EXPECT_EQ(f::httpRequest(hex("01 00 2D"), hex("61 62 63 00"), 1),
              hex("08 10 00 01 00 00 00 01 00 2D 00 00 00 00 00 04 00 00 00 61 62 63 00"));
    EXPECT_EQ(f::httpRequest(hex("09 00 3C"), hex("01 02"), 0),
              hex("08 0E 00 00 00 00 00 09 00 3C 00 00 00 00 00 02 00 00 00 01 02"));
}

TEST(TurckFrame, TextDecoders) {
    // The address arrives last octet first, so the bytes are printed from the end.
    EXPECT_EQ(f::dottedReverse(hex("64 01 A8 C0")), "192.168.1.100");
    EXPECT_EQ(f::dottedReverse(hex("C0 A8 01 64")), "100.1.168.192");
    EXPECT_EQ(f::dottedReverse({}), "");
    EXPECT_EQ(f::macText(hex("5E 4D 3C 2B 1A 00"), true), "00:1a:2b:3c:4d:5e");
    EXPECT_EQ(f::macText(hex("0A 0B"), true), "0b:0a");
    EXPECT_EQ(f::untilZero(hex("41 42 00 43")).size(), 2u);
}

TEST(TurckFrame, DiscoveryFrames) {
    auto b = f::discoveryBroadcast();
    ASSERT_EQ(b.size(), 64u);
    EXPECT_EQ(f::Bytes(b.begin(), b.begin() + 7), hex("5E 13 06 03 02 01 01"));
    f::Bytes target = hex("00 07 46 1A 2B 3C");
    auto d = f::discoveryDirected(target);
    ASSERT_EQ(d.size(), 255u);
    EXPECT_EQ(f::Bytes(d.begin(), d.begin() + 7), hex("5E 13 06 03 04 01 0C"));
    // The target address goes in unreversed at bytes 20 to 25, the same place where a reply
    // carries its sender's address.
    EXPECT_EQ(f::Bytes(d.begin() + 20, d.begin() + 26), hex("00 07 46 1A 2B 3C"));
    EXPECT_EQ(d[141], 0x2D);
    EXPECT_EQ(f::Bytes(d.begin() + 142, d.begin() + 148), hex("00 01 00 00 00 6C"));

    f::Bytes reply(256, 0);
    f::Bytes head = hex("5E 13 06 03 04");
    std::copy(head.begin(), head.end(), reply.begin());
    f::Bytes ip = hex("64 01 A8 C0");
    std::copy(ip.begin(), ip.end(), reply.begin() + 8);
    f::Bytes mac = hex("00 07 46 AB CD EF");
    std::copy(mac.begin(), mac.end(), reply.begin() + 20);
    // The name field spans bytes 44 to 140. With no zero in it, decoding must stop at the field's
    // end and not run on into byte 141.
    std::fill(reply.begin() + 44, reply.begin() + 141, 'm');  // no zero byte: all 97
    reply[141] = 0x2C;
    auto r = f::decodeDiscovery(reply);
    EXPECT_EQ(r.error, f::DiscoveryError::None);
    // The IP address is stored reversed, while the MAC address at byte 20 is stored in reading
    // order.
    EXPECT_EQ(r.ip, "192.168.1.100");
    EXPECT_EQ(r.mac, "00:07:46:ab:cd:ef");
    EXPECT_EQ(r.masterName.size(), 97u);
    EXPECT_EQ(r.stationName.size(), 0u);
    EXPECT_EQ(r.rid, 0x2C);
    reply[4] = 0x05;
    EXPECT_EQ(f::decodeDiscovery(reply).error, f::DiscoveryError::Head);
    // The head is still wrong here, so this also shows that the length is checked before the head.
    reply.pop_back();
    EXPECT_EQ(f::decodeDiscovery(reply).error, f::DiscoveryError::Length);
}
