/*
 * Checks the exact text of the USB framing and of the JSON requests. A frame is two 0x01 bytes, a
 * ten-character length field and the payload, and parseUsbHeader reads back the first 12 bytes. On
 * the request side, newValueData and its siblings return object members without braces, whereas
 * requestText is handed data that already has them, so the braces have to be added in between.
 */
#include "_Corvane/ifm/request_text.hh"
#include "_Corvane/ifm/usb_frame.hh"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> bytes(const std::string &s) { return {s.begin(), s.end()}; }

TEST(IfmUsbFrame, EncodesLengthFieldAndPayload) {
    // 69 is 0x45, hence the field "1000000045", and the frame has 2 + 10 + 69 = 81 bytes.
    std::string payload(69, 'x');
    auto frame = ifm::encodeUsbFrame(payload);
    ASSERT_EQ(frame.size(), 81u);
    EXPECT_EQ(frame[0], 0x01);
    EXPECT_EQ(frame[1], 0x01);
    EXPECT_EQ(std::string(frame.begin() + 2, frame.begin() + 12), "1000000045");
    EXPECT_EQ(std::string(frame.begin() + 12, frame.end()), payload);
    EXPECT_EQ(ifm::usbLengthField(0), "1000000000");
    EXPECT_EQ(ifm::usbLengthField(0xabc), "1000000ABC");
}

TEST(IfmUsbFrame, HeaderRoundTripAndCase) {
    for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{26}, std::uint64_t{4096}, ifm::kUsbMaxPayload}) {
        auto frame = ifm::encodeUsbFrame(std::string(n == ifm::kUsbMaxPayload ? 0 : n, 'a'));
        // For the largest length only the header is built, which avoids allocating a payload of
        // that size.
        if (n == ifm::kUsbMaxPayload) frame = bytes("\x01\x01" + ifm::usbLengthField(n));
        EXPECT_EQ(ifm::parseUsbHeader({frame.data(), 12}), n);
    }
    // The literal is split because a hex escape would otherwise swallow the digits that follow it.
    // 0x1a and 0x1A both read as 26.
    EXPECT_EQ(ifm::parseUsbHeader(bytes("\x01\x01" "100000001a")), 26u);
    EXPECT_EQ(ifm::parseUsbHeader(bytes("\x01\x01" "100000001A")), 26u);
}

TEST(IfmUsbFrame, HeaderErrors) {
    using Kind = ifm::UsbHeaderError::Kind;
    struct Case {
        std::string header;
        Kind kind;
        std::string text;
    };
    // A lone start byte counts as a bad start, and only after two good ones is a short header
    // incomplete. With a leading 0 in place of 1 the reported length is 2^36 + 69 = 68719476805,
    // so a wrong marker digit ends up as an oversized length. 0x500000 is 5242880, also over the
    // limit.
    std::vector<Case> cases = {
        {"\x02\x01" "1000000045", Kind::BadStart, "Invalid header received: 02.01.31.30.30.30.30.30.30.30.34.35"},
        {"\x01", Kind::BadStart, "Invalid header received: 01"},
        {"\x01\x01" "10000", Kind::Incomplete, "Incomplete header received: 01.01.31.30.30.30.30"},
        {"\x01\x01" "10000000zz", Kind::NotHex, "Invalid length field received: "},
        {"\x01\x01" "0000000045", Kind::TooLong, "Invalid frame length 68719476805 received: "},
        {"\x01\x01" "1000500000", Kind::TooLong, "Invalid frame length 5242880 received: "},
    };
    for (const auto &c : cases) {
        try {
            ifm::parseUsbHeader(bytes(c.header));
            // Reached only if nothing was thrown; the failure is not fatal, so the other cases
            // still run.
            ADD_FAILURE() << c.text;
        } catch (const ifm::UsbHeaderError &e) {
            EXPECT_EQ(e.kind, c.kind) << c.text;
            // Only the start of the message is compared, so whatever follows the listed text is
            // left open.
            EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << e.what();
        }
    }
}

TEST(IfmRequestText, EnvelopeDataAndAuth) {
    EXPECT_EQ(ifm::requestText(-1, "/deviceinfo/serialnumber/getdata", std::nullopt, std::nullopt),
              R"({"code":"request","cid":-1,"adr":"/deviceinfo/serialnumber/getdata"})");
    EXPECT_EQ(ifm::requestText(7317, "/a/setdata", std::string("{\"newvalue\":5}"), ifm::Credentials{"user", "pass"}),
              R"({"code":"request","cid":7317,"adr":"/a/setdata","data":{"newvalue":5},"auth":{"user":"dXNlcg==","passwd":"cGFzcw=="}})");
    // Empty credentials still produce the auth member; it is left out only when the optional holds
    // nothing.
    EXPECT_EQ(ifm::requestText(1, "x", std::nullopt, ifm::Credentials{"", ""}),
              R"({"code":"request","cid":1,"adr":"x","auth":{"user":"","passwd":""}})");
}

TEST(IfmRequestText, EscapesEveryString) {
    EXPECT_EQ(ifm::jsonString("a\"b\\c\n\x01"), R"("a\"b\\c\n\u0001")");
    std::string hostile = R"(x"},"adr":"/firmware/reboot/setdata)";
    // The quotes in the address are escaped, so it stays one string and cannot add a second "adr"
    // member.
    EXPECT_EQ(ifm::requestText(1, hostile, std::nullopt, std::nullopt),
              R"({"code":"request","cid":1,"adr":"x\"},\"adr\":\"/firmware/reboot/setdata"})");
    EXPECT_EQ(ifm::jsonString("\xc3\xa4"), "\"\xc3\xa4\"");
}

TEST(IfmRequestText, Base64) {
    EXPECT_EQ(ifm::base64(""), "");
    EXPECT_EQ(ifm::base64("f"), "Zg==");
    EXPECT_EQ(ifm::base64("fo"), "Zm8=");
    EXPECT_EQ(ifm::base64("foo"), "Zm9v");
    EXPECT_EQ(ifm::base64("foobar"), "Zm9vYmFy");
    // Bytes above 0x7F must be taken as unsigned: 0xFF 0xFE splits into the six-bit groups 63, 63
    // and 56, which give "//4" and one pad character.
    EXPECT_EQ(ifm::base64(std::string("\xff\xfe", 2)), "//4=");
}

TEST(IfmRequestText, DataTexts) {
    // The value is inserted as ready JSON text, so the caller's own quotes decide between the
    // number 3 and the string "3".
    EXPECT_EQ(ifm::newValueData("3", std::nullopt), R"("newvalue":3)");
    EXPECT_EQ(ifm::newValueData("\"3\"", std::string("lifetime")), R"("newvalue":"3","duration":"lifetime")");
    EXPECT_EQ(ifm::subscribeData("http://h:1/", {}, std::nullopt), R"("callback":"http://h:1/","datatosend":[""])");
    EXPECT_EQ(ifm::subscribeData("u", {"A", "B"}, std::string("uptime")),
              R"("callback":"u","datatosend":["A","B"],"duration":"uptime")");
    EXPECT_EQ(ifm::callbackData("u\""), R"("callback":"u\"")");
    // An empty list stays empty here, while subscribeData turns it into a list holding one empty
    // string. The separators differ too: a comma and a blank here, a bare comma there.
    EXPECT_EQ(ifm::multiReadData({}), R"("datatosend":[])");
    EXPECT_EQ(ifm::multiReadData({"/a", "/b"}), R"("datatosend":["/a", "/b"])");
}

}  // namespace
