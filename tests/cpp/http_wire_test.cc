/*
 * Exercises HTTP/1.x request building, number reading, reply parsing and the timed exchange over a
 * socket. The parsing tests feed literal reply bytes to a fresh ReplyParser for each reply and
 * then read its outcome; the framing and size tables go through check, which repeats every case in
 * one piece and byte by byte. The exchange tests use a local socket pair, with a helper thread
 * playing the slow peer or sending signals. Those helpers share descriptors and flags with the
 * test body, so they are joined before the descriptors are closed or the signal handler is put
 * back.
 */
#include "_CorvaneBase/transport/http_wire.hh"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace transport::httpwire;
using namespace std::chrono_literals;

TEST(HttpWire, RequestBytes) {
    std::vector<Header> headers = {{"Content-Type", "application/json"}, {"Authorization", "Basic x"}};
    // With a null body a GET carries no Content-Length at all. The caller's headers follow the
    // built-in ones in the order given.
    EXPECT_EQ(buildRequest("GET", "/a?b=1", "127.0.0.1:8080", headers, nullptr, "python-urllib3/2.8.0"),
              "GET /a?b=1 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nAccept-Encoding: identity\r\n"
              "User-Agent: python-urllib3/2.8.0\r\nContent-Type: application/json\r\nAuthorization: Basic x\r\n\r\n");
    // A non-null body pointer adds the length, here 2 for "{}", and the body itself after the
    // blank line.
    std::string_view body = "{}";
    EXPECT_EQ(buildRequest("DELETE", "/d", "m", {}, &body, "ua"),
              "DELETE /d HTTP/1.1\r\nHost: m\r\nAccept-Encoding: identity\r\nContent-Length: 2\r\nUser-Agent: ua\r\n\r\n{}");
    // A POST without a body still announces length 0, unlike the GET above, so the presence of the
    // header depends on the method as well as on the body.
    EXPECT_EQ(buildRequest("POST", "/", "m", {}, nullptr, "ua"),
              "POST / HTTP/1.1\r\nHost: m\r\nAccept-Encoding: identity\r\nContent-Length: 0\r\nUser-Agent: ua\r\n\r\n");
}

TEST(HttpWire, PythonIntegers) {
    // An empty value means the text must be refused. Blanks around the number, one sign and single
    // underscores between digits are accepted, but a doubled, leading or trailing underscore is
    // not. "0x_1A" in base 16 is 1 * 16 + 10 = 26, while the same kind of prefix is refused in
    // base 10. Digits beyond 64 bits give the largest value instead of an error.
    struct Case {
        const char *text;
        int base;
        std::optional<std::int64_t> value;
    } cases[] = {
        {" +5_0 \r\n", 10, 50}, {"007", 10, 7}, {"-3", 10, -3},  {"0x_1A", 16, 26}, {"ff", 16, 255},
        {"1__0", 10, {}},       {"_1", 10, {}}, {"1_", 10, {}},  {"", 10, {}},      {"0x", 16, {}},
        {"0x5", 10, {}},        {"5 5", 10, {}}, {"1a", 10, {}},
        {"99999999999999999999999", 10, std::numeric_limits<std::int64_t>::max()},
    };
    for (const auto &c : cases) EXPECT_EQ(parseInt(c.text, c.base), c.value) << c.text;
}

TEST(HttpWire, ContentLengthValues) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // A list counts as one length only if its members agree. "2, 02" gives 2, so the raw texts are
    // not what is compared. The two overlong numbers that differ in their last digit are refused
    // although each alone would be clamped to kMax, so comparing clamped values would not do
    // either.
    struct Case {
        const char *values;
        std::optional<std::uint64_t> length;
    } cases[] = {
        {"12", 12},        {"0", 0},            {"12, 12", 12},    {" 3 ", 3},           {"\t3,3\t", 3},
        {"2, 02", 2},      {"99999999999999999999999, 99999999999999999999999", kMax},
        {"", {}},          {" ", {}},           {"x", {}},         {"+2", {}},           {"-1", {}},
        {"1_0", {}},       {"12, :3", {}},      {"2, 3", {}},      {"12,", {}},          {",12", {}},
        {"1 2", {}},       {"0x5", {}},         {"3\r", {}},       {"3\v", {}},          {"1, 10", {}},
        {"99999999999999999999999, 99999999999999999999998", {}},
    };
    for (const auto &c : cases) EXPECT_EQ(contentLength(c.values), c.length) << '"' << c.values << '"';
}

namespace {

// One reply and the outcome it must have. Entries that expect a failure leave out the last three
// fields, which are then zero, empty and false; check does not look at them in that case.
struct Expect {
    const char *name;
    std::string input;
    bool closes;  // the stream ends after the input
    Failure failure;
    int status;
    std::string body;
    bool keepAlive;
};

// The parser's reading of `input`, given whole and given a byte at a time.
void check(const Expect &e, std::uint64_t limit = 1 << 20) {
    // The bytewise pass proves that the parser keeps its state between calls, wherever a line, a
    // chunk size or a body is split.
    for (bool bytewise : {false, true}) {
        ReplyParser p(limit);
        if (bytewise) {
            // Feeding stops at the first true return, so bytes behind that point do not reach the
            // parser in this pass.
            for (char c : e.input)
                if (p.feed(std::string_view(&c, 1))) break;
        } else {
            p.feed(e.input);
        }
        // A body without a length, and a reply that is cut off, are settled only when the parser
        // is told that the stream has ended.
        if (e.closes) p.end();
        SCOPED_TRACE(std::string(e.name) + (bytewise ? ", bytewise" : ""));
        // A fatal assertion leaves check but not the calling test, so the remaining table entries
        // still run; only the rest of this entry is skipped.
        ASSERT_TRUE(p.done());
        EXPECT_EQ(p.failure(), e.failure) << p.detail();
        if (e.failure != Failure::None) continue;
        EXPECT_EQ(p.status(), e.status);
        EXPECT_EQ(p.body(), e.body);
        EXPECT_EQ(p.keepAlive(), e.keepAlive);
        // Successful entries must therefore hold nothing behind their final reply, or the pass
        // that feeds the whole input would count it here.
        EXPECT_EQ(p.surplus(), 0u);
    }
}

}  // namespace

TEST(HttpWire, ReplyFraming) {
    // Two entries traced: in "chunked" the extension ";x=1" is ignored, the chunks of 3 and 2
    // bytes join to "hello", and the trailer "T: 1" is read past. In "a carriage return ends a
    // header line" the bare CR closes the length at 12 and starts a header named
    // "3Content-Length", so the three bytes "abc" fall short of 12 and the body is incomplete.
    const Expect cases[] = {
        {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, Failure::None, 200, "hello", true},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=1\r\nhel\r\n2\r\nlo\r\n0\r\nT: 1\r\n\r\n",
         false, Failure::None, 200, "hello", true},
        {"to the end", "HTTP/1.1 200 OK\r\n\r\nhello", true, Failure::None, 200, "hello", false},
        {"connection close", "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 2\r\n\r\nok", false,
         Failure::None, 200, "ok", false},
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, Failure::None, 200, "ok", false},
        {"HTTP/1.0 kept alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", false,
         Failure::None, 200, "ok", true},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", false, Failure::None, 204, "", true},
        {"interim", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nx", false,
         Failure::None, 201, "x", true},
        {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", false, Failure::None, 200, "ok", true},
        {"header without colon ends the headers", "HTTP/1.1 200 OK\r\nbad\r\nContent-Length: 2\r\n\r\nok", true,
         Failure::None, 200, "ok", false},
        {"nothing", "", true, Failure::NoReply},
        {"head cut off", "HTTP/1.1 200 OK\r\nContent-Type: applic", true, Failure::HeadCutOff},
        {"head without its blank line", "HTTP/1.1 200 OK\r\nX: 1\r\n", true, Failure::HeadCutOff},
        {"status line cut off", "HTTP/1.1 200 OK", true, Failure::HeadCutOff},
        {"cut off after an interim reply", "HTTP/1.1 100 Continue\r\n", true, Failure::HeadCutOff},
        {"a carriage return ends a header line", "HTTP/1.1 200 OK\r\nContent-Length: 12\r3Content-Length: 3\r\n\r\nabc",
         true, Failure::Incomplete},
        {"a carriage return ends the headers", "HTTP/1.1 200 OK\r\nX: 1\r\rContent-Length: 2\r\n\r\nto the end", true,
         Failure::None, 200, "to the end", false},
        {"bad status line", "HTX/1.1 200 OK\r\n\r\n", false, Failure::BadStatusLine},
        {"status too small", "HTTP/1.1 99 Low\r\n\r\n", false, Failure::BadStatusLine},
        {"status not a number", "HTTP/1.1 2x0 OK\r\n\r\n", false, Failure::BadStatusLine},
        {"unknown protocol", "HTTP/2 200 OK\r\n\r\n", false, Failure::UnknownProtocol},
        {"overlong status line", "HTTP/1.1 200 " + std::string(kMaxLine, 'x'), false, Failure::LineTooLong},
        {"overlong header line", "HTTP/1.1 200 OK\r\nX: " + std::string(kMaxLine, 'y') + "\r\n\r\n", false,
         Failure::LineTooLong},
        {"too many headers", "HTTP/1.1 200 OK\r\n" + [] {
             // Exactly kMaxHeaderLines headers and the closing blank line must already fail, so
             // the number of headers a reply may carry lies below the constant.
             std::string h;
             for (std::size_t i = 0; i < kMaxHeaderLines; ++i) h += "X: 1\r\n";
             return h;
         }() + "\r\n", false, Failure::TooManyHeaders},
        {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", true, Failure::Incomplete},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, Failure::BadChunkSize},
        {"chunk cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc", true, Failure::BadChunkSize},
        {"overlong chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(kMaxLine + 1, '0'),
         false, Failure::LineTooLong},
        {"huge chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffffffff\r\n", false,
         Failure::TooLarge},
        {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok", false,
         Failure::InvalidLength},
        {"a length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nContent-Length: :3\r\n\r\n{\"vale\": 1}",
         true, Failure::InvalidLength},
        {"a signed length", "HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\nok", true, Failure::InvalidLength},
        {"an empty length", "HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\nok", true, Failure::InvalidLength},
        {"no content, conflicting lengths", "HTTP/1.1 204 No Content\r\nContent-Length: 0, 1\r\n\r\n", false,
         Failure::InvalidLength},
        {"a list of one length", "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nok", false, Failure::None, 200, "ok",
         false},
        {"a list of one length, body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\no", true,
         Failure::Incomplete},
        {"chunked, conflicting lengths",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\nContent-Length: x\r\n\r\n"
         "2\r\nok\r\n0\r\n\r\n",
         false, Failure::None, 200, "ok", true},
        {"repeated length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok", false, Failure::None,
         200, "ok", true},
    };
    for (const auto &c : cases) check(c);
}

TEST(HttpWire, SizeLimit) {
    const Expect cases[] = {
        {"announced", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", false, Failure::TooLarge},
        {"chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nhello \r\n5\r\n", false, Failure::TooLarge},
        {"to the end", "HTTP/1.1 200 OK\r\n\r\nhello world", true, Failure::TooLarge},
        {"just fits", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", false, Failure::None, 200, "0123456789",
         true},
    };
    // With a limit of 10 an announced length of 11 fails before a single body byte has come. The
    // chunked entry fails at its second size line, as 6 + 5 = 11, without waiting for the data.
    // Exactly 10 bytes pass, so the limit is inclusive.
    for (const auto &c : cases) check(c, 10);
}

TEST(HttpWire, HeaderValues) {
    ReplyParser p(100);
    // The reason loses its outer blanks but keeps the inner double one. The two continuation lines
    // fold into F. The line with an empty name and the line "From me" are dropped without ending
    // the headers, so "a: 2" is still read.
    p.feed("HTTP/1.1 200 Fine  thanks \r\nA:  x  \r\nF: a \r\n  b\r\n\tc\r\n: nameless\r\nFrom me\r\n"
           "a: 2\r\nContent-Length: 0\r\n\r\nHTTP/1.1");
    ASSERT_TRUE(p.done());
    EXPECT_EQ(p.reason(), "Fine  thanks");
    std::vector<Header> want = {{"A", "x"}, {"F", "a b c"}, {"a", "2"}, {"Content-Length", "0"}};
    EXPECT_EQ(p.headers(), want);
    // Lookup ignores letter case and returns the first match: "A" wins over the later "a",
    // although that one is spelled exactly as asked.
    EXPECT_EQ(p.header("a"), "x");
    EXPECT_EQ(p.surplus(), 8u);  // bytes after the reply: the connection is not reused
}

// A field value as urllib3 hands it on (RFC 9110, section 5.5): folds joined by one space
// with the blanks and tabs before and after them, a CR, LF or NUL inside a space, no
// blanks or tabs around; other white space stays.
TEST(HttpWire, FieldValues) {
    using namespace std::string_literals;
    // The texts are std::string because several contain NUL bytes, at which a plain C string would
    // end.
    const struct {
        std::string line, value;
    } cases[] = {
        {"X: a \t\r\n", "a"},
        {"X:\t \t\r\n", ""},
        {"X: a\x0b\x0c\xa0 \r\n", "a\x0b\x0c\xa0"},
        {"X: \0a\0 b\0\r\n"s, "a  b"},
        {"X: a \0 \r\n \tb\r\n"s, "a   b"},  // the fold takes the blanks after the NUL only
        {"X: a\r b\r\n", "a  b"},               // a bare CR ends a line: " b" continues it
        {"X: a \r\tb\r\n", "a  \tb"},
        {"X: a\n b \n", "a  b"},
        {"X: a  \r\n \t b \t\r\n\tc\r\n", "a b c"},
        {"X: a\r\n \r\n b\r\n", "a  b"},  // a fold's blanks are not taken again by the next
        {"X: \r\n a\r\n", "a"},
        {"X: a\r\n \r\n", "a"},
    };
    for (const auto &c : cases) {
        ReplyParser p(100);
        // The zero length completes the reply without an end of stream, whatever the tested field
        // looks like.
        p.feed("HTTP/1.1 200 OK\r\n" + c.line + "Content-Length: 0\r\n\r\n");
        ASSERT_TRUE(p.done()) << c.line;
        // Two headers mean that the continuation lines did not become headers of their own; the
        // check also has to come before the access to element 0.
        ASSERT_EQ(p.headers().size(), 2u) << c.line;
        EXPECT_EQ(p.headers()[0].second, c.value) << c.line;
    }
}

TEST(HttpWire, HeaderValuesSplitAtBareCarriageReturns) {
    ReplyParser p(100);
    // The CR before "3B" ends A's line and starts a new header. The CR after "x" is followed by a
    // blank, so that line continues C and the CR itself becomes a space, giving "x", two blanks, a
    // tab and "fold". The second CR after "4" forms an empty line, which ends the headers, so E is
    // lost.
    p.feed("HTTP/1.1 200 OK\r\nA: 1\r3B: 2\r\nC: x\r \tfold\r\nContent-Length: 0\r\nD: 4\r\rE: gone\r\n\r\n");
    ASSERT_TRUE(p.done());
    EXPECT_EQ(p.failure(), Failure::None);
    std::vector<Header> want = {{"A", "1"}, {"3B", "2"}, {"C", "x  \tfold"}, {"Content-Length", "0"}, {"D", "4"}};
    EXPECT_EQ(p.headers(), want);
}

// The framing takes the values as http.client reads them; the Content-Length check, which
// both ways make, takes them as urllib3 hands them on.
TEST(HttpWire, FramingAndFieldValues) {
    using namespace std::string_literals;
    ReplyParser nul(100);  // http.client takes no length from "2\0", urllib3's value is "2"
    nul.feed("HTTP/1.1 200 OK\r\nContent-Length: 2\0\r\n\r\nok!"s);
    ASSERT_TRUE(nul.done());
    // The body still stops after 2 bytes and leaves out the "!", but as the framing found no
    // length the connection does not count as kept alive.
    EXPECT_EQ(nul.body(), "ok");
    EXPECT_FALSE(nul.keepAlive());
    ReplyParser listed(100);
    // An octal escape takes at most three digits, so "\0002" is a NUL followed by the character 2.
    // The NULs at both ends turn into blanks and are trimmed, which leaves two lengths that
    // disagree.
    listed.feed("HTTP/1.1 200 OK\r\nContent-Length: \0002, 3\0\r\n\r\nok!"s);
    ASSERT_TRUE(listed.failed());
    EXPECT_EQ(listed.failure(), Failure::InvalidLength);
    EXPECT_EQ(listed.detail(), "2, 3");
}

TEST(HttpWire, ExchangeEndsByItsDeadline) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The reply is 40 bytes long, so at 20 ms a byte the second round would need about 800 ms, far
    // beyond the 200 ms deadline.
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    std::thread peer([&] {  // answers the first request at once, the second a byte at a time
        char buf[512];
        for (int round = 0; round < 2; ++round) {
            if (read(fds[1], buf, sizeof buf) <= 0) return;
            for (char c : reply) {
                if (round == 1) std::this_thread::sleep_for(20ms);
                // MSG_NOSIGNAL turns a send after the shutdown below into an error return; without
                // it SIGPIPE could end the whole test process.
                if (send(fds[1], &c, 1, MSG_NOSIGNAL) != 1) return;
            }
        }
    });
    // The order must match the peer's rounds: the prompt answer first, then the dripping one.
    for (bool drips : {false, true}) {
        ReplyParser p(100);
        auto start = Clock::now();
        Outcome out = exchange(fds[0], "GET / HTTP/1.1\r\n\r\n", start, start + 200ms, p);
        EXPECT_EQ(out.timedOut, drips);
        // Bytes that keep arriving do not extend the deadline, which covers the exchange as a
        // whole and not each read.
        EXPECT_EQ(p.done(), !drips);
        EXPECT_LT(Clock::now() - start, 400ms);
    }
    // The peer may still be dripping. The shutdown makes its next send or read fail, so the join
    // does not wait for the rest of the reply, and fds[1] is closed only once the thread no longer
    // uses it.
    shutdown(fds[0], SHUT_RDWR);
    peer.join();
    close(fds[1]);
    ReplyParser p(100);
    // The socket is already shut down, so the request fails on its first send: no byte goes out,
    // and the error is one that deadConnection recognises.
    Outcome out = exchange(fds[0], "GET / HTTP/1.1\r\n\r\n", Clock::now(), Clock::now() + 200ms, p);
    EXPECT_EQ(out.sent, 0u);
    EXPECT_TRUE(deadConnection(out.sendError)) << out.sendError;
    close(fds[0]);
}

namespace {
// A real handler is needed: the default action of SIGUSR1 would end the process, and an ignored
// signal would not interrupt the wait.
void noAction(int) {}
}  // namespace

// A signal that interrupts the wait for the reply asks the stop check: false waits on,
// true ends the exchange there, long before its deadline.
TEST(HttpWire, SignalAsksTheStopCheck) {
    struct sigaction action {}, before{};
    action.sa_handler = noAction;  // no SA_RESTART: poll returns EINTR
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &before), 0);
    // The signal reaches the wait however the test run was started: a mask inherited with
    // SIGUSR1 blocked would hold it back until the deadline.
    sigset_t usr1, mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    // The previous mask is kept in mask so that it can be restored at the end for the tests that
    // follow.
    ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &usr1, &mask), 0);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    pthread_t waiter = pthread_self();
    std::atomic<int> asked{0};
    std::atomic<bool> done{false};
    // One signal would not be enough, as it might arrive before the wait has begun and interrupt
    // nothing.
    std::thread signaller([&] {  // signals the waiting thread until its exchange ends
        while (!done) {
            std::this_thread::sleep_for(20ms);
            if (!done) pthread_kill(waiter, SIGUSR1);
        }
    });
    ReplyParser p(100);
    auto start = Clock::now();
    // Nobody answers on fds[1], so only the stop check or the 10 s deadline can end this. The
    // check says false twice and true the third time, which at 20 ms between signals comes after
    // roughly 60 ms.
    Outcome out = exchange(fds[0], "GET / HTTP/1.1\r\n\r\n", start, start + 10s, p, [&] { return ++asked == 3; });
    done = true;
    // The join comes before the old handler is restored, so a last late signal still meets
    // noAction.
    signaller.join();
    EXPECT_TRUE(out.stopped);
    EXPECT_FALSE(out.timedOut);
    EXPECT_EQ(asked, 3);
    EXPECT_LT(Clock::now() - start, 5s);
    close(fds[0]);
    close(fds[1]);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    sigaction(SIGUSR1, &before, nullptr);
}
