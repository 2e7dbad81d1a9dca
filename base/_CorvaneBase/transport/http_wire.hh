#pragma once
// HTTP/1.1 on a kept-alive connection, the plain part: the bytes of a request as the
// pool's client library (urllib3 over http.client) writes them, a reply parser that reads
// the status line, the headers and the body by Content-Length, chunked transfer coding or
// to the end of the stream under a size limit, and the send-and-receive of one exchange
// on a socket by a deadline. No Python here; the reply is read as http.client reads it
// (line limits, header lines, framing, keep-alive), so that what a caller gets does not
// depend on which of the two paths carried the request.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace transport::httpwire {

using Header = std::pair<std::string, std::string>;

// Longest line of a reply head, chunk size or trailer, terminator included.
constexpr std::size_t kMaxLine = 65536;
// Most lines of one header block, the blank line that ends it included.
constexpr std::size_t kMaxHeaderLines = 100;

// The request: "<method> <target> HTTP/1.1", then Host, Accept-Encoding: identity,
// Content-Length (the body's length; 0 without a body for a method that expects one),
// User-Agent, the caller's headers in their order, a blank line and the body.
std::string buildRequest(std::string_view method, std::string_view target, std::string_view host,
                         const std::vector<Header> &headers, const std::string_view *body,
                         std::string_view userAgent);

// What went wrong with a reply. The first group stops the reply before its head was
// complete, the second while its body was read.
enum class Failure {
    None,
    NoReply,          // the peer closed the connection before the first byte
    BadStatusLine,    // detail: the status line as received
    UnknownProtocol,  // detail: the version word
    LineTooLong,      // detail: "status line", "header line", "chunk size" or "trailer line"
    TooManyHeaders,
    HeadCutOff,  // the stream ended inside the head, before its blank line
    InvalidLength,       // Content-Length values that give no length; detail: they, joined by ", "
    Incomplete,          // the body ended early (Content-Length: `expected` more bytes)
    BadChunkSize,        // a chunk size that is not a number, or a chunked body cut short
    TooLarge,            // the body is (or announces itself) longer than the limit
};

class ReplyParser {
public:
    explicit ReplyParser(std::uint64_t maxBody);

    // Takes the next bytes received. Returns done().
    bool feed(std::string_view bytes);
    // The peer closed its side: what is buffered is all there is.
    void end();

    bool done() const { return state_ == State::Done || state_ == State::Failed; }
    bool failed() const { return state_ == State::Failed; }
    bool headComplete() const { return headComplete_; }
    Failure failure() const { return failure_; }
    const std::string &detail() const { return detail_; }

    int status() const { return status_; }
    int version() const { return version_; }  // 10 or 11
    const std::string &reason() const { return reason_; }
    // In the order received; values as urllib3 presents them: folded lines joined, a CR, LF
    // or NUL inside a value a space, no blanks or tabs around it (RFC 9110, section 5.5).
    const std::vector<Header> &headers() const { return headers_; }
    const std::string &body() const { return body_; }
    // The first value of header `name` (compared without case), or none.
    std::optional<std::string_view> header(std::string_view name) const;
    // Whether the connection may carry another request after this reply.
    bool keepAlive() const { return keepAlive_; }
    // Bytes received after the end of the reply (nothing should follow it).
    std::size_t surplus() const { return buf_.size() - pos_; }
    // Content-Length of a body that has one: what is still missing of it.
    std::uint64_t missing() const { return remaining_; }
    // Of a body that ended early: the bytes counted as read (of a chunked body, its whole
    // chunks).
    std::size_t partial() const { return failure_ == Failure::BadChunkSize ? chunked_ : body_.size(); }

private:
    enum class State { Status, SkipHeaders, Headers, Body, ChunkSize, ChunkData, ChunkEnd, Trailer, ToClose, Done, Failed };

    void run();
    bool takeLine(std::string_view &line, const char *what);
    void fail(Failure f, std::string detail = {});
    bool statusLine(std::string_view line);
    void headerLines(std::string_view line);
    void headerLine(std::string_view line);
    void headDone();
    bool chunkSize(std::string_view line);
    void finish() { state_ = State::Done; }

    std::uint64_t maxBody_;
    State state_ = State::Status;
    bool eof_ = false;
    std::string buf_;
    std::size_t pos_ = 0;
    bool headComplete_ = false;
    Failure failure_ = Failure::None;
    std::string detail_;
    int status_ = 0;
    int version_ = 0;
    std::string reason_;
    std::vector<Header> headers_;
    std::vector<std::string> rawValues_;  // header values before folded lines are joined
    std::size_t headerLines_ = 0;
    bool headersStopped_ = false;
    std::string body_;
    std::uint64_t remaining_ = 0;
    std::size_t chunked_ = 0;  // body bytes of the chunks read whole
    bool keepAlive_ = false;
};

// True for the characters Python's str.split() and str.strip() take as white space in a
// latin-1 text.
bool isSpace(unsigned char c);

// int(text, base) as Python reads it, for base 10 or 16: white space around, a sign, a
// "0x" prefix (base 16), single "_" between digits. Out of range or malformed: none.
std::optional<std::int64_t> parseInt(std::string_view text, int base);

// The length that the Content-Length values of a reply give (all its Content-Length lines,
// joined by ", "), or none: every item of that list, without the blanks and tabs around
// it, is a decimal number (digits only, no sign) and all items are the same number (a
// number past the range counts as the largest value). Without one length the end of a
// body that is not chunked is unknown, and the reply is refused whichever way the request
// took.
std::optional<std::uint64_t> contentLength(std::string_view values);

// One request and its reply on the connected socket `fd` (any blocking mode), all by
// `deadline`. A wait for the socket that a signal interrupts asks `stop` (when given)
// whether the exchange is to end there: true ends it at once (`stopped`), leaving the
// connection in no known state.
using StopCheck = std::function<bool()>;

struct Outcome {
    std::size_t sent = 0;       // bytes of the request that went out
    int sendError = 0;          // errno of a send that failed
    bool sendTimedOut = false;  // the deadline passed while the request was going out
    int recvError = 0;          // errno of a receive that failed
    bool timedOut = false;      // the deadline passed before the reply was complete
    double sendSeconds = 0;     // from the start until the request was out
    bool stopped = false;       // `stop` ended the exchange during a wait
};

using Clock = std::chrono::steady_clock;

Outcome exchange(int fd, std::string_view request, Clock::time_point start, Clock::time_point deadline,
                 ReplyParser &reply, const StopCheck &stop = {});

// A send error after which the connection is known dead (the peer closed or reset it).
bool deadConnection(int err);

}  // namespace transport::httpwire
