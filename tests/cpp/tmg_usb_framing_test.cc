/*
 * Checks the helpers that find and sort telegrams in a serial byte stream. The length is read as
 * soon as two bytes are held, and the kind then follows from the format byte and code.
 */
#include "_Corvane/tmg/usb_framing.hh"

#include <gtest/gtest.h>

#include <vector>

using namespace kx::pure::tmgusb;
using Bytes = std::vector<std::uint8_t>;

TEST(TmgUsbFraming, LengthIsTheSixteenBitFieldOnceTwoBytesAreHeld) {
    EXPECT_EQ(headLength(Bytes{}), std::nullopt);
    EXPECT_EQ(headLength(Bytes{0x05}), std::nullopt);
    EXPECT_EQ(headLength(Bytes{0x05, 0x00}), 5u);
    EXPECT_EQ(headLength(Bytes{0x05, 0x01, 0x02}), 261u);  // byte 1 counts
    // A length of zero is a real value and differs from no value, which means that more bytes are
    // needed.
    EXPECT_EQ(headLength(Bytes{0x00, 0x00}), 0u);
}

TEST(TmgUsbFraming, KindsByFormatAndCode) {
    EXPECT_EQ(classify(Bytes{0x08, 0x00, 0x02, 0x04, 0x01, 0, 0, 0}), TelegramKind::Event);
    EXPECT_EQ(classify(Bytes{0x06, 0x00, 0x02, 0x20, 0x01, 0x55}), TelegramKind::Stream);
    EXPECT_EQ(classify(Bytes{0x06, 0x00, 0x02, 0x09, 0x01, 0x55}), TelegramKind::Reply);
    EXPECT_EQ(classify(Bytes{0x06, 0x00, 0x03, 0x04, 0x01, 0x55}), TelegramKind::Reply);  // other format byte
}

TEST(TmgUsbFraming, InfoReplyHeadAndRequests) {
    EXPECT_TRUE(startsWithInfoReply(Bytes{0x14, 0x00, 0x02, 0x67, 0x00}));
    // All four head bytes must be present; a partial match is not enough.
    EXPECT_FALSE(startsWithInfoReply(Bytes{0x14, 0x00, 0x02}));
    EXPECT_FALSE(startsWithInfoReply(Bytes{0x14, 0x01, 0x02, 0x67}));
    EXPECT_EQ(streamStopRequest(1), "0500021f01");
    // The comparison is case-sensitive text: the fixed part is lower case, the port digits are
    // upper case.
    EXPECT_EQ(streamStopRequest(12), "0500021f0C");
    EXPECT_EQ(masterInfoRequest(), (Bytes{0x05, 0x00, 0x02, 0x67, 0x00}));
}
