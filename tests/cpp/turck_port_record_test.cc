// The Turck port record: decoding, encoding, refusals in order and a round trip.
#include "_Corvane/turck/port_record.hh"

#include <gtest/gtest.h>

#include <array>

namespace pr = turck::port_record;

namespace {
// Checks decode and encode on 16-byte records built in memory. The helper below zeroes a record
// except bytes 0 and 2, so a test sets only the bits it is about. Encode changes the record in
// place, so tests that call it repeatedly carry one call's result into the next.
std::array<std::uint8_t, 16> rec(std::uint8_t b0 = 0, std::uint8_t b2 = 0) {
    std::array<std::uint8_t, 16> r{};
    r[0] = b0;
    r[2] = b2;
    return r;
}
}  // namespace

TEST(TurckPortRecord, DecodeTable) {
    struct Case {
        std::uint8_t b0;
        pr::CqMode mode;
        int insp;
        int ds;
    } cases[] = {
        {0x00, pr::CqMode::Operate, 0, 0},   {0x34, pr::CqMode::SioInput, 0, 3},
        {0x08, pr::CqMode::SioParamInput, 0, 0}, {0x05, pr::CqMode::Operate, 1, 0},
        {0x43, pr::CqMode::Operate, 3, 0},   {0x0F, pr::CqMode::Operate, 3, 0},
    };
    // The low two bits of byte 0 give the inspection level in Operate, and bits 4 and 5 give data
    // storage: 0x05 reads as level 1, 0x34 as SioInput with data storage 3.
    for (const Case &c : cases) {
        auto r = rec(c.b0);
        pr::Decoded d = pr::decode(0, 0, r);
        // The cast prints the failing byte as a number, not as a character.
        EXPECT_EQ(d.mode, c.mode) << int(c.b0);
        EXPECT_EQ(d.inspection, c.insp) << int(c.b0);
        EXPECT_EQ(d.dataStorage, c.ds) << int(c.b0);
    }
    auto r = rec(0x40, 0xFE);
    // Both ids are stored low byte first: a 1 in r[9] counts 256 in the vid, a 1 in r[12] counts
    // 65536 in the did.
    r[8] = 0x00;
    r[9] = 0x01;
    r[12] = 0x01;
    pr::Decoded d = pr::decode(2, 3, r);
    EXPECT_TRUE(d.manualReset && d.dioOutput && d.quickStartup);
    EXPECT_FALSE(d.iol10 || d.diagOnPdInvalid);
    EXPECT_EQ(d.diagDeactivate, 3);
    EXPECT_EQ(d.mapPdIn, 3);
    EXPECT_EQ(d.mapPdOut, 3);
    EXPECT_EQ(d.vid, 256u);
    EXPECT_EQ(d.did, 1u << 16);
}

TEST(TurckPortRecord, EncodeKeepsWhatIsNotGiven) {
    auto r = rec(0xC3, 0xF0);
    auto before = r;
    pr::Encoded e = pr::encode(r, {});
    EXPECT_EQ(e.error, pr::EncodeError::None);
    EXPECT_FALSE(e.oe.has_value());
    EXPECT_EQ(r, before);
    pr::Settings dio;
    dio.dio = pr::DioMode::Output;
    // The output setting comes back in oe, beside the record, which stays unchanged.
    EXPECT_EQ(*pr::encode(r, dio).oe, 2);
    EXPECT_EQ(r, before);
}

TEST(TurckPortRecord, EncodeModes) {
    auto r = rec(0x43);
    pr::Settings s;
    s.mode = pr::CqMode::SioInput;
    s.dataStorage = 3;
    pr::encode(r, s);
    // 0x43 becomes 0x74: 0x40 is kept, data storage 3 adds 0x30, and mode 4 replaces the old low
    // nibble 3.
    EXPECT_EQ(r[0], 0x74);
    r = rec(0x02);
    pr::Settings op;
    op.mode = pr::CqMode::Operate;
    pr::encode(r, op);
    // Operate without an inspection level keeps the level already in the record.
    EXPECT_EQ(r[0] & 0x0F, 2);
    op.inspection = 3;
    pr::encode(r, op);
    EXPECT_EQ(r[0] & 0x0F, 3);
}

TEST(TurckPortRecord, RefusalsInOrder) {
    auto r = rec();
    pr::Settings s;
    s.mode = pr::CqMode::Other;
    // Two settings are bad at once, so the error returned shows that the mode is checked first.
    s.dataStorage = -1;
    EXPECT_EQ(pr::encode(r, s).error, pr::EncodeError::PinMode);
    s.mode.reset();
    EXPECT_EQ(pr::encode(r, s).error, pr::EncodeError::DataStorage);
    pr::Settings d;
    d.mode = pr::CqMode::SioInput;
    d.dio = pr::DioMode::Other;
    EXPECT_EQ(pr::encode(r, d).error, pr::EncodeError::DioMode);
    EXPECT_EQ(r[0] & 0x0F, 4);  // the pin 4 change before the refusal stays
    pr::Settings big;
    // One past the largest 16-bit vid; the did below is one past 24 bits.
    big.vid = 0x10000;
    EXPECT_EQ(pr::encode(r, big).error, pr::EncodeError::VidRange);
    big.vid.reset();
    big.did = 0x1000000;
    EXPECT_EQ(pr::encode(r, big).error, pr::EncodeError::DidRange);
}

TEST(TurckPortRecord, RoundTrip) {
    for (bool iol10 : {true, false}) {
        auto r = rec(0x40, 0x0C);
        pr::Settings s;
        s.mode = pr::CqMode::Operate;
        s.inspection = 2;
        s.dataStorage = 2;
        s.iol10 = iol10;
        // The bytes of each id differ, so a swapped byte order would show.
        s.vid = 0x013B;
        s.did = 0x0A0B0C;
        ASSERT_EQ(pr::encode(r, s).error, pr::EncodeError::None);
        pr::Decoded d = pr::decode(0, 0, r);
        EXPECT_EQ(d.mode, pr::CqMode::Operate);
        EXPECT_EQ(d.inspection, 2);
        EXPECT_EQ(d.dataStorage, 2);
        EXPECT_EQ(d.iol10, iol10);
        EXPECT_EQ(d.vid, 0x013Bu);
        EXPECT_EQ(d.did, 0x0A0B0Cu);
        // Neither this nor diagDeactivate was given to encode, so both must survive from the
        // starting bytes.
        EXPECT_TRUE(d.quickStartup);
        EXPECT_EQ(d.diagDeactivate, 3);
    }
}
