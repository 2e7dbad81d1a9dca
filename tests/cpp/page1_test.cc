/*
 * Checks the conversion between single coded bytes and readable cycle times, process data lengths
 * and revisions, then the decoding of a whole page built from them. The tables fix one byte at a
 * time, so a failure in the page test alone points at byte positions and not at the bit fields.
 * Inputs are 64-bit integers and not octets, which is why values outside a byte have to be refused
 * at run time.
 */
#include "_CorvaneBase/device/page1.hh"

#include <gtest/gtest.h>

#include <vector>

using namespace corvanebase::pure;

TEST(Page1, CycleTimes) {
    struct Case {
        std::int64_t byte;
        CycleTime::Kind kind;
        double ms;
        const char *text;
    };
    using K = CycleTime::Kind;
    // The top two bits choose a base and step, the low six bits are the multiplier. 0x49 has top
    // bits 01 and multiplier 9, so 6.4 + 9 * 0.4 = 10.0; 0xBF gives 32 + 63 * 1.6 = 132.8. Top
    // bits 11 are reserved and yield -1.
    const Case cases[] = {
        {0x00, K::Undefined, 0, "none"},         {0x01, K::Defined, 0.1, "0.1ms"},
        {0x0A, K::Defined, 1.0, "1.0ms"},        {0x17, K::Defined, 2.3000000000000003, "2.3ms"},
        {0x40, K::Defined, 6.4, "6.4ms"},        {0x49, K::Defined, 10.0, "10.0ms"},
        {0x7F, K::Defined, 31.6, "31.6ms"},      {0x80, K::Defined, 32.0, "32.0ms"},
        {0xBF, K::Defined, 132.8, "132.8ms"},    {0xC0, K::Reserved, -1, "invalid (192)"},
        {0xC5, K::Reserved, -1, "invalid (197)"},
    };
    for (const Case &c : cases) {
        CycleTime ct = decodeCycleTime(c.byte);
        EXPECT_EQ(ct.kind, c.kind) << c.byte;
        if (c.kind != K::Undefined) EXPECT_EQ(ct.ms, c.ms) << c.byte;  // exact double arithmetic
        EXPECT_EQ(ct.text, c.text) << c.byte;
    }
}

TEST(Page1, PdLengthDecoding) {
    struct Case {
        std::int64_t byte;
        const char *type;
        std::int64_t bytes, bits;
        bool sio;
    };
    // Bit 0x40 is the SIO flag. Without 0x80 the low bits count bits, so 9 needs 2 bytes; with
    // 0x80 they count octets minus one, so 0x82 is 3 octets.
    const Case cases[] = {
        {0x00, "none", 0, 0, false},      {0x40, "none", 0, 0, true},      {0x01, "1 bits", 1, 1, false},
        {0x09, "9 bits", 2, 9, false},    {0x10, "16 bits", 2, 16, false}, {0x82, "3 octets", 3, 24, false},
        {0x9F, "32 octets", 32, 256, false}, {0xA0, "1 octets", 1, 8, false}, {0xC2, "3 octets", 3, 24, true},
    };
    for (const Case &c : cases) {
        PdLength pd = decodePdLength(c.byte);
        EXPECT_EQ(pd.type, c.type) << c.byte;
        EXPECT_EQ(pd.byteLength, c.bytes) << c.byte;
        EXPECT_EQ(pd.bitLength, c.bits) << c.byte;
        EXPECT_EQ(pd.sioSupported, c.sio) << c.byte;
    }
}

TEST(Page1, PdLengthEncodingRoundsUpToOctets) {
    // Up to 16 bits the code is the bit count itself. Above that it counts octets: 17 bits need 3,
    // giving 0x80 + 2 = 0x82.
    const std::pair<std::int64_t, int> cases[] = {{0, 0x00}, {8, 0x08}, {16, 0x10}, {17, 0x82},
                                                  {24, 0x82}, {25, 0x83}, {256, 0x9F}};
    for (auto [bits, code] : cases) EXPECT_EQ(encodePdLength(bits, false), code) << bits;
    // With no process data the SIO flag is not set, although the decoder accepts 0x40.
    EXPECT_EQ(encodePdLength(0, true), 0);
    EXPECT_EQ(encodePdLength(8, true), 0x48);
    EXPECT_EQ(encodePdLength(24, true), 0xC2);
    // Never announces less process data than there is.
    for (std::int64_t bits = 1; bits <= 256; ++bits)
        EXPECT_GE(decodePdLength(encodePdLength(bits, false)).bitLength, bits) << bits;
    EXPECT_THROW(encodePdLength(257, false), std::out_of_range);
    EXPECT_THROW(encodePdLength(-1, false), std::out_of_range);
}

TEST(Page1, WholePage) {
    std::vector<std::int64_t> page{0x00, 0x49, 0x0A, 0x1B, 0x11, 0x82, 0x10, 0x01, 0x02, 0x00, 0x01, 0x03, 0, 0, 0, 0};
    Page1 p = decodePage1(page);
    EXPECT_EQ(p.vendorId, 258u);
    EXPECT_EQ(p.deviceId, 259u);
    EXPECT_EQ(p.revision, "1.1");
    EXPECT_EQ(p.masterCycleTime.text, "10.0ms");
    EXPECT_EQ(p.minCycleTime.text, "1.0ms");
    EXPECT_EQ(p.mseqCapability, 0x1B);
    EXPECT_EQ(p.pdIn.byteLength, 3);
    EXPECT_EQ(p.pdOut.byteLength, 2);
    // IDs from the bytes present; too short a page is refused.
    Page1 shortPage = decodePage1(std::span(page).first(7));
    EXPECT_EQ(shortPage.vendorId, 0u);
    EXPECT_EQ(shortPage.deviceId, 0u);
    // With only byte 7 present the vendor ID is that byte alone, 1, and not 0x0100.
    EXPECT_EQ(decodePage1(std::span(page).first(8)).vendorId, 1u);
    EXPECT_THROW(decodePage1(std::span(page).first(6)), std::out_of_range);
    page[8] = 256;
    EXPECT_THROW(decodePage1(page), std::domain_error);
}

TEST(Page1, Revision) {
    EXPECT_EQ(decodeRevision(0x11), "1.1");
    EXPECT_EQ(decodeRevision(0x10), "1.0");
}
