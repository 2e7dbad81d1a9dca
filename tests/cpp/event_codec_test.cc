/*
 * Checks how event bytes are split into fields. The qualifier tests cover the bit groups alone,
 * the raw event tests apply them to separate mode and type bytes, and the telegram test finds the
 * raw event behind the port byte. Codes are read low byte first, and input below the minimum
 * length throws EventTooShort.
 */
#include "_CorvaneBase/common/event_codec.hh"

#include <gtest/gtest.h>

#include <array>
#include <vector>

using namespace kx::pure;

TEST(EventQualifier, ModeBitsOnly) {
    EXPECT_EQ(eventModeBits(0x40), EventModeBits::SingleShot);
    // 0x7F is 0111 1111: the top two bits are 01 as in 0x40, and the six low bits must not matter.
    EXPECT_EQ(eventModeBits(0x7F), EventModeBits::SingleShot);
    EXPECT_EQ(eventModeBits(0x80), EventModeBits::Disappeared);
    EXPECT_EQ(eventModeBits(0xC0), EventModeBits::Appeared);
    EXPECT_EQ(eventModeBits(0x3F), EventModeBits::Reserved);
}

TEST(EventQualifier, TypeBitsOnly) {
    EXPECT_EQ(eventTypeBits(0x10), EventTypeBits::Notification);
    EXPECT_EQ(eventTypeBits(0x20), EventTypeBits::Warning);
    // Bits 4 and 5 decide: 0xF4 has both set, 0x4F below has neither.
    EXPECT_EQ(eventTypeBits(0xF4), EventTypeBits::Error);
    EXPECT_EQ(eventTypeBits(0x4F), EventTypeBits::Reserved);
}

TEST(TmgRawEvent, FieldsAndLittleEndianCode) {
    // In order: instance, mode, type, a byte the checks pass over, source, then the code as 0x34,
    // 0x12 for 0x1234.
    std::array<std::uint8_t, 7> raw{0x05, 0xC0, 0x30, 0x00, 0x01, 0x34, 0x12};
    TmgRawEvent ev = parseTmgRawEvent(raw);
    EXPECT_EQ(ev.instance, 5);
    EXPECT_EQ(ev.mode, EventModeBits::Appeared);
    EXPECT_EQ(ev.type, EventTypeBits::Error);
    EXPECT_TRUE(ev.sourceIsMaster);
    EXPECT_EQ(littleEndianValue(ev.code), 0x1234u);

    // Byte 3 is set while byte 4 is 0, so the source must come from byte 4.
    std::array<std::uint8_t, 7> dev{0x01, 0x40, 0x10, 0xAA, 0x00, 0x00, 0x18};
    ev = parseTmgRawEvent(dev);
    EXPECT_FALSE(ev.sourceIsMaster);
    EXPECT_EQ(littleEndianValue(ev.code), 0x1800u);
}

TEST(TmgRawEvent, SourceIsAnyPositiveByte) {
    // 0x80 would be negative as a signed char, so the byte has to be compared unsigned.
    std::array<std::uint8_t, 5> raw{0, 0, 0, 0, 0x80};
    EXPECT_TRUE(parseTmgRawEvent(raw).sourceIsMaster);
}

TEST(TmgRawEvent, FiveBytesGiveEmptyCode) {
    // Five bytes is the shortest accepted event; the code is then empty and its value 0.
    std::array<std::uint8_t, 5> raw{1, 2, 3, 4, 0};
    TmgRawEvent ev = parseTmgRawEvent(raw);
    EXPECT_TRUE(ev.code.empty());
    EXPECT_EQ(littleEndianValue(ev.code), 0u);
}

TEST(TmgRawEvent, ShortInputRejected) {
    std::array<std::uint8_t, 4> raw{1, 2, 3, 4};
    EXPECT_THROW(parseTmgRawEvent(raw), EventTooShort);
    EXPECT_THROW(parseTmgRawEvent({}), EventTooShort);
    try {
        parseTmgRawEvent(raw);
    } catch (const EventTooShort &e) {
        EXPECT_EQ(e.needed(), 5u);
        EXPECT_EQ(e.got(), 4u);
    }
}

TEST(LittleEndian, WideValues) {
    std::vector<std::uint8_t> eight{0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01};
    EXPECT_EQ(littleEndianValue(eight), 0x0123456789ABCDEFull);
    // Ten bytes still fit, since those above the eighth are zero. In the next case the ninth byte
    // is 1, which means 2 to the power 64 and gives no value.
    std::vector<std::uint8_t> paddedWithZeros{0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(littleEndianValue(paddedWithZeros), 0x0201u);
    std::vector<std::uint8_t> tooWide{0, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(littleEndianValue(tooWide), std::nullopt);
}

TEST(TmgEventTelegram, PortAndRawEvent) {
    std::array<std::uint8_t, 10> tlg{0x0A, 0x00, 0x02, 0x41, 0x03, 0x05, 0xC0, 0x30, 0x00, 0x01};
    // The port is byte 4, and the raw event is the rest from byte 5, here 10 - 5 = 5 bytes.
    TmgEventTelegram t = splitTmgEventTelegram(tlg);
    EXPECT_EQ(t.port, 3);
    ASSERT_EQ(t.rawEvent.size(), 5u);
    EXPECT_EQ(t.rawEvent[0], 0x05);
    std::array<std::uint8_t, 4> shortTlg{1, 2, 3, 4};
    EXPECT_THROW(splitTmgEventTelegram(shortTlg), EventTooShort);
}
