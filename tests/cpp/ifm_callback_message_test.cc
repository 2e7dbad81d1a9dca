/*
 * Feeds chunked POST messages to ifm::CallbackParser and checks the status, the body and the error
 * text. Valid messages come from post, and the later cases damage or extend them. After Complete,
 * next moves on to bytes already held, while reset starts afresh between unrelated inputs.
 */
#include "_Corvane/ifm/callback_message.hh"

#include <gtest/gtest.h>

#include <string>

namespace {

using Status = ifm::CallbackParser::Status;

std::string post(const std::string &body, const std::string &extraHeader = "") {
    char size[16];
    // The chunk size is written in hex and counts bytes, so multi-byte characters count more than
    // once.
    std::snprintf(size, sizeof size, "%zx", body.size());
    return "POST /velmira HTTP/1.1\r\nContent-Type: application/json\r\n" + extraHeader +
           "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + body + "\r\n0\r\n\r\n";
}

const std::string kBody = R"({"code":"event","cid":7317,"adr":"/velmira","data":{"eventno":"1","srcurl":"x/y","payload":{}}})";

TEST(IfmCallback, WholeAndSplitAtEveryOffset) {
    std::string msg = post(kBody);
    // Both ends are included: cut 0 starts with an empty feed, and the last cut passes the whole
    // message at once.
    for (std::size_t cut = 0; cut <= msg.size(); ++cut) {
        ifm::CallbackParser p;
        Status s = p.feed(msg.substr(0, cut));
        if (cut < msg.size()) {
            EXPECT_EQ(s, Status::NeedMore) << cut;
            s = p.feed(msg.substr(cut));
        }
        ASSERT_EQ(s, Status::Complete) << cut;
        EXPECT_EQ(p.body(), kBody);
        EXPECT_TRUE(p.headersOk());
    }
}

TEST(IfmCallback, TwoPostsTextBeforeAndChunksInBytes) {
    std::string utf = "{\"x\":\"\xc3\xa4\xc3\xb6\"}";  // chunk size counts bytes
    ifm::CallbackParser p;
    ASSERT_EQ(p.feed("junk\r\n" + post(kBody) + post(utf)), Status::Complete);
    EXPECT_EQ(p.body(), kBody);
    p.next();
    // The second message arrived with the first feed, so an empty feed is enough to complete it.
    ASSERT_EQ(p.feed(""), Status::Complete);
    EXPECT_EQ(p.body(), utf);
}

TEST(IfmCallback, StopAndBadInput) {
    ifm::CallbackParser p;
    EXPECT_EQ(p.feed(";"), Status::Stop);
    p.reset();
    EXPECT_EQ(p.feed("x\r\n;\r\n"), Status::Stop);
    p.reset();
    std::string wrong = "POST / HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcdef\r\n";
    EXPECT_EQ(p.feed(wrong), Status::Invalid);
    EXPECT_EQ(p.error(), "ifm event invalid chunk length: 6 (expected: 5)");
    p.reset();
    std::string shortLine = wrong;
    // The first "5\r\n" is the size line, so the chunk now announces 9 bytes over a line of 6.
    shortLine.replace(shortLine.find("5\r\n"), 1, "9");
    EXPECT_EQ(p.feed(shortLine), Status::Invalid);
    EXPECT_EQ(p.error(), "ifm event invalid chunk length: 6 (expected: 9)");
    p.reset();
    EXPECT_EQ(p.feed(wrong.substr(0, wrong.size() - 2)), Status::NeedMore);  // the line is not complete yet
    p.reset();
    EXPECT_EQ(p.feed("POST / HTTP/1.1\r\n\r\nfffffff\r\n"), Status::Invalid);
    p.reset();
    std::string charset = post(kBody);
    // The 16 is the length of "application/json". The parameter does not stop the message from
    // completing; only headersOk reports it.
    charset.insert(charset.find("application/json") + 16, "; charset=utf-8");
    ASSERT_EQ(p.feed(charset), Status::Complete);
    EXPECT_FALSE(p.headersOk());
    p.reset();
    // Text without a line end must not be collected forever: one byte over the limit is refused
    // instead of asking for more.
    EXPECT_EQ(p.feed(std::string(ifm::kCallbackMaxMessage + 1, 'x')), Status::Invalid);
}

}  // namespace
