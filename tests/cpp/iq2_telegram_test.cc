/*
 * Checks IQ2 telegrams byte by byte: building requests, judging replies, and decoding status,
 * events and discovery replies. A telegram is a length byte, a byte with the channel in its top
 * two bits and a checksum in the low six, the command, and the data. checkReply stops at the first
 * rule a reply breaks, so many cases break several rules at once to pin down the order. Hand-made
 * replies take their checksum from checksum6, so that a later rule can be reached.
 */
#include "_Corvane/iq2/telegram.hh"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kx::pure::iq2;

namespace {

// A request's parts and the bytes they must produce. For the first entry the length is 2 data
// bytes + 2 = 0x04, and the second byte is channel 0x40 combined with checksum 0x35, giving 0x75.
struct Worked {
    std::uint8_t channel, command;
    Bytes data, telegram;
};

class WorkedRequests : public ::testing::TestWithParam<Worked> {};

TEST_P(WorkedRequests, BuildsTheTelegram) {
    const Worked &w = GetParam();
    EXPECT_EQ(buildRequest(w.channel, w.command, w.data), w.telegram);
    // The checksum can be computed over the finished telegram, because the bits that hold it are
    // left out of the sum.
    EXPECT_EQ(checksum6(w.telegram), w.telegram[1] & 0x3F);
}

// The worked telegrams: exchange, command layer and master commands.
INSTANTIATE_TEST_SUITE_P(
    Iq2, WorkedRequests,
    ::testing::Values(Worked{0x40, 0x26, {0x12, 0x34}, {0x04, 0x75, 0x26, 0x12, 0x34}},
                      Worked{0x40, 0x10, {}, {0x02, 0x61, 0x10}},
                      Worked{0x40, 0x12, {0x05}, {0x03, 0x43, 0x12, 0x05}},
                      Worked{0x40, 0x11, {0x26, 0x00}, {0x04, 0x67, 0x11, 0x26, 0x00}},
                      Worked{0x40, 0x11, {0x27, 0x00}, {0x04, 0x76, 0x11, 0x27, 0x00}},
                      Worked{0x40, 0x11, {0x5A, 0x00, 0x00}, {0x05, 0x7F, 0x11, 0x5A, 0x00, 0x00}},
                      Worked{0x40, 0x11, {0x5A, 0x01, 0x00}, {0x05, 0x6E, 0x11, 0x5A, 0x01, 0x00}},
                      Worked{0x40, 0x11, {0x5A, 0x02, 0x00}, {0x05, 0x5E, 0x11, 0x5A, 0x02, 0x00}},
                      Worked{0x40, 0x11, {0x16, 0x00, 0x00}, {0x05, 0x57, 0x11, 0x16, 0x00, 0x00}},
                      Worked{0x40, 0x11, {0x16, 0x02, 0x01}, {0x05, 0x67, 0x11, 0x16, 0x02, 0x01}},
                      Worked{0x40, 0x11, {0x16, 0x03, 0x02}, {0x05, 0x46, 0x11, 0x16, 0x03, 0x02}},
                      Worked{0x40, 0x13, {0x01}, {0x03, 0x40, 0x13, 0x01}},
                      Worked{0x40, 0x13, {0x00}, {0x03, 0x51, 0x13, 0x00}},
                      Worked{0xC0, 0x7F, {0x05}, {0x03, 0xF6, 0x7F, 0x05}}));

TEST(Iq2Checksum, LengthByteIsNotCoveredAndChecksumBitsAreIgnored) {
    Bytes t{0x04, 0x75, 0x26, 0x12, 0x34};
    Bytes other = t;
    other[0] = 0x99;
    // The channel bits stay and the checksum bits are cleared. The result is still the 0x35
    // contained in 0x75, although the length byte has changed as well.
    other[1] = 0x40;
    EXPECT_EQ(checksum6(other), 0x35);
    // A single byte lacks the one that carries channel and checksum, so this throws instead of
    // returning a value.
    EXPECT_THROW(checksum6(Bytes{0x02}), std::out_of_range);
}

TEST(Iq2Request, SizeLimits) {
    // 253 is the most that fits: 253 + 2 = 255 fills the length byte, and the telegram is 256
    // bytes long.
    Bytes big(253, 0xAA);
    Bytes t = buildRequest(0x40, 0x23, big);
    EXPECT_EQ(t.size(), 256u);
    EXPECT_EQ(t[0], 0xFF);
    try {
        buildRequest(0x40, 0x23, Bytes(255, 0));
        FAIL();
    } catch (const RequestTooBig &e) {
        EXPECT_EQ(std::string(e.what()), "IQI communication send data size is too big, more than 254 Bytes: 255 Bytes");
    }
    // 254 bytes pass the limit named in the message above, but the length would be 256 and does
    // not fit into one byte, hence a different exception.
    EXPECT_THROW(buildRequest(0x40, 0x23, Bytes(254, 0)), RequestNotFramable);
}

// The channel and command are those of the request being answered, not of the reply, whose own are
// inside its bytes.
struct ReplyCase {
    Bytes reply;
    std::uint8_t channel, command;
    ReplyStatus status;
    std::string text;
    Bytes data;
};

class Replies : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(Replies, CheckedInOrder) {
    const ReplyCase &c = GetParam();
    ReplyCheck r = checkReply(c.reply, c.channel, c.command);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(replyErrorText(r), c.text);
    // Data is compared for accepted replies only; the table leaves it empty for the others.
    if (c.status == ReplyStatus::Ok) EXPECT_EQ(r.data, c.data);
}

// In the cached ISDU entries 0x01 or 0x02 selects read or write, 0x10 is index 16, and the 0x00
// after it is the subindex. The error code takes whatever follows: 0x80 0x11 gives 0x8011, 0x80
// alone gives 0x0080, and nothing gives 0x0000. Below 8 bytes the reply is too short. These
// replies match neither the request's channel nor its confirmation, so they must be recognised
// before both of those tests.
INSTANTIATE_TEST_SUITE_P(
    Iq2, Replies,
    ::testing::Values(
        ReplyCase{{0x04, 0x5D, 0xA6, 0x12, 0x34}, 0x40, 0x26, ReplyStatus::Ok, "", {0x12, 0x34}},
        ReplyCase{{0x02, 0x4A, 0xA6}, 0x40, 0x26, ReplyStatus::Ok, "", {}},
        // a length byte that disagrees with the size is not checked
        ReplyCase{{0x09, 0x5D, 0xA6, 0x12, 0x34}, 0x40, 0x26, ReplyStatus::Ok, "", {0x12, 0x34}},
        ReplyCase{{0x04, 0x5C, 0xA6, 0x12, 0x34}, 0x40, 0x26, ReplyStatus::ChecksumError,
                  "IQI telegram response checksum error", {}},
        // checksum before the error test: a corrupted error telegram is a checksum error
        ReplyCase{{0x03, 0x1C, 0x01, 0x02}, 0x40, 0x26, ReplyStatus::ChecksumError,
                  "IQI telegram response checksum error", {}},
        ReplyCase{{0x03, 0x1D, 0x01, 0x02}, 0x40, 0x26, ReplyStatus::ErrorCode, "IQI communication error code 0x0102",
                  {}},
        // the error test comes before the channel test
        ReplyCase{{0x03, 0x1D, 0x01, 0x02}, 0xC0, 0x7F, ReplyStatus::ErrorCode, "IQI communication error code 0x0102",
                  {}},
        ReplyCase{{0x09, 0x0F, 0x12, 0x56, 0x01, 0x00, 0x10, 0x00, 0x80, 0x11}, 0x40, 0x27,
                  ReplyStatus::CachedIsduError,
                  "ISDU read index: 16, subindex: 0 cached operation failed. Error code: 0x8011", {}},
        ReplyCase{{0x08, 0x0A, 0x12, 0x56, 0x01, 0x00, 0x10, 0x00, 0x80}, 0x40, 0x27, ReplyStatus::CachedIsduError,
                  "ISDU read index: 16, subindex: 0 cached operation failed. Error code: 0x0080", {}},
        ReplyCase{{0x07, 0x12, 0x12, 0x56, 0x02, 0x00, 0x10, 0x00}, 0x40, 0x25, ReplyStatus::CachedIsduError,
                  "ISDU write index: 16, subindex: 0 cached operation failed. Error code: 0x0000", {}},
        ReplyCase{{0x06, 0x12, 0x12, 0x56, 0x02, 0x00, 0x10}, 0x40, 0x25, ReplyStatus::TooShort,
                  "IQI telegram response too short: at least 8 bytes expected", {}}));

TEST(Iq2Reply, WrongChannelAndMissingConfirmation) {
    // a reply on channel 0x80 to a request on 0x40
    Bytes onService = buildRequest(0x80, 0xA6, Bytes{0x12});
    EXPECT_EQ(checkReply(onService, 0x40, 0x26).status, ReplyStatus::WrongChannel);
    // A confirmation is the request's command with bit 0x80 set, 0xA6 for 0x26. Here the command
    // comes back unchanged.
    Bytes noConf = buildRequest(0x40, 0x26, Bytes{0x12});
    EXPECT_EQ(checkReply(noConf, 0x40, 0x26).status, ReplyStatus::NoConfirmation);
    EXPECT_EQ(replyErrorText(checkReply(noConf, 0x40, 0x26)), "IQI command confirmation is absent");
    Bytes service = buildRequest(0xC0, 0xFF, Bytes{});
    EXPECT_EQ(checkReply(service, 0xC0, 0x7F).status, ReplyStatus::Ok);
    Bytes two{0x01, 0x40};
    // With a valid checksum in place, only the missing command byte can be the reason for the
    // refusal.
    two[1] = static_cast<std::uint8_t>(0x40 | checksum6(two));
    EXPECT_EQ(checkReply(two, 0x40, 0x26).status, ReplyStatus::TooShort);
    Bytes shortError{0x02, 0x00, 0x01};
    // The checksum fills just the low six bits, so the channel stays 0 and the telegram is read as
    // an error reply, which needs 4 bytes and not 3.
    shortError[1] = checksum6(shortError);
    ReplyCheck e = checkReply(shortError, 0x40, 0x26);
    EXPECT_EQ(e.status, ReplyStatus::TooShort);
    EXPECT_EQ(replyErrorText(e), "IQI telegram response too short: at least 4 bytes expected");
    EXPECT_EQ(checkReply(Bytes{0x00}, 0x40, 0x26).status, ReplyStatus::TooShort);
}

TEST(Iq2Status, Flags) {
    // 0x25 is binary 00100101: the low three bits give state 5, and the one remaining bit, 0x20,
    // is the event flag.
    PortStatus s = decodeStatus(0x25);
    EXPECT_EQ(s.state, 5);
    EXPECT_TRUE(s.event);
    EXPECT_FALSE(s.pdOutInvalid || s.pdInInvalid || s.od || s.pdOutSet);
    PortStatus all = decodeStatus(0xFF);
    EXPECT_EQ(all.state, 7);
    EXPECT_TRUE(all.pdOutInvalid && all.pdInInvalid && all.event && all.od && all.pdOutSet);
}

TEST(Iq2Event, CodeAndQualifier) {
    EventReply e = parseEvent(Bytes{0x00, 0x18, 0x00, 0xFC});
    EXPECT_EQ(e.code, 0x1800);
    EXPECT_EQ(e.instance(), 4);
    EXPECT_TRUE(e.sourceIsMaster());
    // The qualifier is the fourth byte. Its low three bits are the instance, 4 for 0xFC and 2 for
    // 0x02, and the trailing 0x99 has no effect.
    EventReply d = parseEvent(Bytes{0x00, 0x00, 0x01, 0x02, 0x99});
    EXPECT_EQ(d.instance(), 2);
    EXPECT_FALSE(d.sourceIsMaster());
    // Three bytes end before the qualifier, so parsing throws.
    EXPECT_THROW(parseEvent(Bytes{0x00, 0x18, 0x00}), std::out_of_range);
}

TEST(Iq2Discovery, MacOfReplies) {
    Bytes reply(30, 0);
    Bytes mac{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    // The address occupies the six bytes from offset 24, so 30 bytes is the shortest reply that
    // contains it.
    std::copy(mac.begin(), mac.end(), reply.begin() + 24);
    EXPECT_EQ(discoveryMac(reply), "00:1a:2b:3c:4d:5e");
    reply.pop_back();
    // A reply one byte too short gives an empty string rather than an exception, so callers have
    // to test for that.
    EXPECT_EQ(discoveryMac(reply), "");
}

}  // namespace
