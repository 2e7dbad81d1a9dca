#include "_CorvaneBase/transport/http_wire.hh"

#include <algorithm>
#include <cerrno>
#include <limits>

#include <poll.h>
#include <sys/socket.h>

namespace transport::httpwire {
namespace {

bool methodExpectsBody(std::string_view method) {
    for (std::string_view m : {"GET", "HEAD", "DELETE", "TRACE", "OPTIONS", "CONNECT"})
        if (method == m) return false;
    return true;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char &c : out) c = lower(c);
    return out;
}

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string_view strip(std::string_view s) {
    while (!s.empty() && isSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && isSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool blankLine(std::string_view line) { return line.empty() || line == "\r\n" || line == "\n"; }

// A header value as urllib3 hands it on, from the value http.client read (the first line's
// text after its leading blanks and tabs, the lines that continue it with their line breaks,
// without the last line break): each line break that folds the value onto an indented next
// line becomes one space, with the blanks and tabs around it; a CR, LF or NUL left inside
// becomes a space; blanks and tabs around the value go (RFC 9110, section 5.5).
std::string fieldValue(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    // Where the blanks and tabs of the value that end `out` begin (none: npos); a fold takes
    // them with it, but not the blanks of a fold before it, nor a CR, LF or NUL made a space.
    std::size_t blanks = std::string::npos;
    std::size_t i = 0;
    while (i < raw.size()) {
        if (raw.compare(i, 2, "\r\n") == 0 && i + 2 < raw.size() && (raw[i + 2] == ' ' || raw[i + 2] == '\t')) {
            if (blanks != std::string::npos) out.erase(blanks);
            out += ' ';
            blanks = std::string::npos;
            i += 2;
            while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t')) ++i;
            continue;
        }
        char c = raw[i++];
        if (c == ' ' || c == '\t') {
            if (blanks == std::string::npos) blanks = out.size();
            out += c;
        } else {
            blanks = std::string::npos;
            out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
        }
    }
    std::size_t begin = out.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    out.erase(out.find_last_not_of(" \t") + 1);
    out.erase(0, begin);
    return out;
}

int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

}  // namespace

bool isSpace(unsigned char c) {
    return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0;
}

std::optional<std::int64_t> parseInt(std::string_view text, int base) {
    std::string_view s = strip(text);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    bool prefixed = false;
    if (base == 16 && s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        prefixed = true;
    }
    if (prefixed && !s.empty() && s.front() == '_') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    constexpr std::uint64_t kLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t value = 0;
    bool afterDigit = false;
    for (char c : s) {
        if (c == '_') {
            if (!afterDigit) return std::nullopt;
            afterDigit = false;
            continue;
        }
        int d = digitValue(c);
        if (d >= base) return std::nullopt;
        afterDigit = true;
        value = value > (kLimit - d) / base ? kLimit : value * base + d;  // saturates
    }
    if (!afterDigit) return std::nullopt;
    auto v = static_cast<std::int64_t>(value);
    return negative ? -v : v;
}

std::optional<std::uint64_t> contentLength(std::string_view values) {
    std::string_view first;
    for (std::size_t a = 0; a <= values.size();) {
        std::size_t b = std::min(values.find(',', a), values.size());
        std::string_view item = values.substr(a, b - a);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (item.empty()) return std::nullopt;
        for (char c : item)
            if (c < '0' || c > '9') return std::nullopt;
        // the same number whatever its leading zeros, and however many digits it has
        while (item.size() > 1 && item.front() == '0') item.remove_prefix(1);
        if (a == 0)
            first = item;
        else if (item != first)
            return std::nullopt;
        a = b + 1;
    }
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (char c : first) {
        auto d = static_cast<std::uint64_t>(c - '0');
        value = value > (kMax - d) / 10 ? kMax : value * 10 + d;  // saturates
    }
    return value;
}

std::string buildRequest(std::string_view method, std::string_view target, std::string_view host,
                         const std::vector<Header> &headers, const std::string_view *body,
                         std::string_view userAgent) {
    std::string out;
    out.reserve(160 + target.size() + (body ? body->size() : 0) + headers.size() * 48);
    out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    out.append("Host: ").append(host).append("\r\n");
    out.append("Accept-Encoding: identity\r\n");
    if (body)
        out.append("Content-Length: ").append(std::to_string(body->size())).append("\r\n");
    else if (methodExpectsBody(method))
        out.append("Content-Length: 0\r\n");
    out.append("User-Agent: ").append(userAgent).append("\r\n");
    for (const auto &[name, value] : headers) out.append(name).append(": ").append(value).append("\r\n");
    out.append("\r\n");
    if (body) out.append(*body);
    return out;
}

// ---- the reply ----------------------------------------------------------------------------

ReplyParser::ReplyParser(std::uint64_t maxBody) : maxBody_(maxBody) {}

bool ReplyParser::feed(std::string_view bytes) {
    if (!done()) {
        if (pos_ == buf_.size()) {
            buf_.clear();
            pos_ = 0;
        } else if (pos_ >= kMaxLine) {
            buf_.erase(0, pos_);
            pos_ = 0;
        }
    }
    buf_.append(bytes);
    if (!done()) run();
    return done();
}

void ReplyParser::end() {
    eof_ = true;
    if (!done()) run();
}

std::optional<std::string_view> ReplyParser::header(std::string_view name) const {
    for (const auto &[n, v] : headers_)
        if (sameName(n, name)) return std::string_view(v);
    return std::nullopt;
}

void ReplyParser::fail(Failure f, std::string detail) {
    failure_ = f;
    detail_ = std::move(detail);
    state_ = State::Failed;
}

// The next line, terminator included; at the end of the stream what is left (possibly
// nothing). False while the line is still incomplete, or when it is too long.
bool ReplyParser::takeLine(std::string_view &line, const char *what) {
    std::size_t nl = buf_.find('\n', pos_);
    std::size_t len = nl == std::string::npos ? buf_.size() - pos_ : nl + 1 - pos_;
    if (len > kMaxLine) {
        fail(Failure::LineTooLong, what);
        return false;
    }
    if (nl == std::string::npos && !eof_) return false;
    // The stream ended inside the head of a reply that had begun: its blank line never came.
    bool inHead = state_ == State::Headers || state_ == State::SkipHeaders || (state_ == State::Status && len > 0);
    if (nl == std::string::npos && inHead) {
        fail(Failure::HeadCutOff);
        return false;
    }
    line = std::string_view(buf_).substr(pos_, len);
    pos_ += len;
    return true;
}

void ReplyParser::run() {
    while (!done()) {
        std::string_view line;
        std::size_t avail = buf_.size() - pos_;
        switch (state_) {
        case State::Status:
            if (!takeLine(line, "status line") || !statusLine(line)) return;
            break;
        case State::SkipHeaders:
        case State::Headers:
            if (!takeLine(line, "header line")) return;
            if (++headerLines_ > kMaxHeaderLines) {
                fail(Failure::TooManyHeaders);
                return;
            }
            if (blankLine(line)) {
                if (state_ == State::SkipHeaders) {
                    state_ = State::Status;
                    headerLines_ = 0;
                } else {
                    headDone();
                }
            } else if (state_ == State::Headers) {
                headerLines(line);
            }
            break;
        case State::Body:
        case State::ChunkData: {
            auto take = static_cast<std::size_t>(std::min<std::uint64_t>(avail, remaining_));
            body_.append(buf_, pos_, take);
            pos_ += take;
            remaining_ -= take;
            if (remaining_ == 0) {
                if (state_ == State::Body) {
                    finish();
                } else {
                    state_ = State::ChunkEnd;
                    chunked_ = body_.size();
                }
                break;
            }
            if (eof_) fail(state_ == State::Body ? Failure::Incomplete : Failure::BadChunkSize);
            return;
        }
        case State::ChunkEnd:  // the line break after a chunk's data, taken unread
            if (avail >= 2) {
                pos_ += 2;
                state_ = State::ChunkSize;
                break;
            }
            if (eof_) fail(Failure::BadChunkSize);
            return;
        case State::ChunkSize:
            if (!takeLine(line, "chunk size") || !chunkSize(line)) return;
            break;
        case State::Trailer:
            if (!takeLine(line, "trailer line")) return;
            if (blankLine(line)) finish();
            break;
        case State::ToClose:
            if (body_.size() + avail > maxBody_) {
                fail(Failure::TooLarge);
                return;
            }
            body_.append(buf_, pos_, avail);
            pos_ += avail;
            if (eof_) finish();
            return;
        case State::Done:
        case State::Failed:
            return;
        }
    }
}

bool ReplyParser::statusLine(std::string_view line) {
    std::string text(line);
    if (line.empty()) {
        fail(Failure::NoReply);
        return false;
    }
    // version SP status SP reason, split at runs of white space as str.split(None, 2)
    std::string_view parts[3];
    int count = 0;
    std::string_view rest = line;
    while (count < 3) {
        std::size_t i = 0;
        while (i < rest.size() && isSpace(static_cast<unsigned char>(rest[i]))) ++i;
        rest.remove_prefix(i);
        if (rest.empty()) break;
        if (count == 2) {
            parts[count++] = rest;
            break;
        }
        std::size_t j = 0;
        while (j < rest.size() && !isSpace(static_cast<unsigned char>(rest[j]))) ++j;
        parts[count++] = rest.substr(0, j);
        rest.remove_prefix(j);
    }
    if (count < 2 || !parts[0].starts_with("HTTP/")) {
        fail(Failure::BadStatusLine, text);
        return false;
    }
    auto status = parseInt(parts[1], 10);
    if (!status || *status < 100 || *status > 999) {
        fail(Failure::BadStatusLine, text);
        return false;
    }
    if (*status == 100) {  // an interim answer: its headers are skipped, the reply follows
        state_ = State::SkipHeaders;
        headerLines_ = 0;
        return true;
    }
    status_ = static_cast<int>(*status);
    reason_ = std::string(count == 3 ? strip(parts[2]) : std::string_view());
    if (parts[0] == "HTTP/1.0" || parts[0] == "HTTP/0.9") {
        version_ = 10;
    } else if (parts[0].starts_with("HTTP/1.")) {
        version_ = 11;
    } else {
        fail(Failure::UnknownProtocol, std::string(parts[0]));
        return false;
    }
    state_ = State::Headers;
    headerLines_ = 0;
    return true;
}

// A line of the header block as http.client reads it (up to its line feed), handed on as
// the mail header parser behind it reads the block: a carriage return not followed by a
// line feed ends a line too, and a line that is no more than its line end ends the headers.
void ReplyParser::headerLines(std::string_view line) {
    std::size_t cr = line.find('\r');
    if (cr == std::string_view::npos || cr + 1 == line.size() || (cr + 2 == line.size() && line[cr + 1] == '\n')) {
        headerLine(line);
        return;
    }
    while (!line.empty() && !headersStopped_) {
        std::size_t end = line.find_first_of("\r\n");
        std::size_t len = end == std::string_view::npos ? line.size()
                          : line.compare(end, 2, "\r\n") == 0 ? end + 2
                                                               : end + 1;
        std::string_view part = line.substr(0, len);
        line.remove_prefix(len);
        if (end == 0)
            headersStopped_ = true;
        else
            headerLine(part);
    }
}

// One line of the header block, read as the mail header parser behind http.client reads
// it: "Name: value"; an indented line continues the value before it; an envelope line
// ("From ...") and a line without a name are dropped; any other line ends the headers
// (what follows it up to the blank line is not taken).
void ReplyParser::headerLine(std::string_view line) {
    if (headersStopped_) return;
    char c0 = line.front();
    if (c0 == ' ' || c0 == '\t') {
        if (!rawValues_.empty()) rawValues_.back().append(line);
        return;
    }
    if (line.starts_with("From ")) return;
    std::size_t i = 0;
    while (i < line.size() && ((line[i] >= 0x21 && line[i] <= 0x39) || (line[i] >= 0x3b && line[i] <= 0x7e))) ++i;
    if (i >= line.size() || line[i] != ':') {
        headersStopped_ = true;
        return;
    }
    if (i == 0) return;
    std::string_view value = line.substr(i + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    headers_.emplace_back(std::string(line.substr(0, i)), std::string());
    rawValues_.emplace_back(value);
}

void ReplyParser::headDone() {
    headComplete_ = true;
    for (auto &raw : rawValues_)
        while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.pop_back();
    // The framing is decided on the values as received (the first of each name) ...
    auto rawHeader = [&](std::string_view name) -> std::optional<std::string_view> {
        for (std::size_t k = 0; k < headers_.size(); ++k)
            if (sameName(headers_[k].first, name)) return std::string_view(rawValues_[k]);
        return std::nullopt;
    };
    auto te = rawHeader("transfer-encoding");
    bool chunked = te && lowered(*te) == "chunked";
    auto conn = rawHeader("connection");
    std::string connLower = conn ? lowered(*conn) : std::string();
    if (version_ == 11) {
        keepAlive_ = connLower.find("close") == std::string::npos;
    } else {
        auto ka = rawHeader("keep-alive");
        auto proxy = rawHeader("proxy-connection");
        keepAlive_ = (ka && !ka->empty()) || connLower.find("keep-alive") != std::string::npos ||
                     (proxy && lowered(*proxy).find("keep-alive") != std::string::npos);
    }
    std::optional<std::int64_t> length;
    auto cl = rawHeader("content-length");
    if (cl && !cl->empty() && !chunked) {
        length = parseInt(*cl, 10);
        if (length && *length < 0) length.reset();
    }
    if (status_ == 204 || status_ == 304 || status_ < 200) length = 0;
    if (keepAlive_ && !chunked && !length) keepAlive_ = false;
    // ... the values handed on, and the checks below, are urllib3's.
    for (std::size_t k = 0; k < headers_.size(); ++k) headers_[k].second = fieldValue(rawValues_[k]);
    rawValues_.clear();

    // Content-Length values that are not one valid length make the reply unusable, unless
    // the body is chunked (any "chunked" in the list of codings).
    std::string merged, codings;
    bool anyLength = false;
    for (const auto &[n, v] : headers_) {
        if (sameName(n, "content-length")) {
            if (anyLength) merged += ", ";
            merged += v;
            anyLength = true;
        } else if (sameName(n, "transfer-encoding")) {
            if (!codings.empty()) codings += ", ";
            codings += lowered(v);
        }
    }
    bool listedChunked = false;
    for (std::size_t a = 0; a <= codings.size();) {
        std::size_t b = std::min(codings.find(',', a), codings.size());
        if (strip(std::string_view(codings).substr(a, b - a)) == "chunked") listedChunked = true;
        a = b + 1;
    }
    if (anyLength && !listedChunked) {
        std::optional<std::uint64_t> given = contentLength(merged);
        if (!given) {
            fail(Failure::InvalidLength, merged);
            return;
        }
        // A list of equal values ("2, 2") is that one length too, though http.client, which
        // takes the first value for one number, reads such a body to the end of the stream;
        // the connection is not kept for the next request, as http.client does not keep it.
        constexpr auto kLongest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (!chunked && !length) length = static_cast<std::int64_t>(std::min(*given, kLongest));
    }

    if (length && static_cast<std::uint64_t>(*length) > maxBody_) {
        fail(Failure::TooLarge);
        return;
    }
    if (chunked) {
        state_ = State::ChunkSize;
    } else if (length) {
        remaining_ = static_cast<std::uint64_t>(*length);
        if (remaining_ == 0)
            finish();
        else
            state_ = State::Body;
    } else {
        state_ = State::ToClose;
    }
}

bool ReplyParser::chunkSize(std::string_view line) {
    std::size_t semi = line.find(';');
    auto size = parseInt(semi == std::string_view::npos ? line : line.substr(0, semi), 16);
    if (!size || *size < 0) {
        fail(Failure::BadChunkSize);
        return false;
    }
    if (*size == 0) {
        state_ = State::Trailer;
        return true;
    }
    if (static_cast<std::uint64_t>(*size) > maxBody_ - std::min<std::uint64_t>(maxBody_, body_.size())) {
        fail(Failure::TooLarge);
        return false;
    }
    remaining_ = static_cast<std::uint64_t>(*size);
    state_ = State::ChunkData;
    return true;
}

// ---- one exchange on a socket -------------------------------------------------------------

namespace {

enum class Wait { Ready, TimedOut, Stopped };

// Waits until `fd` is ready for `events`, the deadline has passed, or a signal interrupted
// the wait and `stop` says to end there.
Wait waitFor(int fd, short events, Clock::time_point deadline, const StopCheck &stop) {
    for (;;) {
        auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return Wait::TimedOut;
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 1 << 30)));
        if (r > 0) return Wait::Ready;
        if (r < 0 && errno != EINTR) return Wait::Ready;  // the next call reports the error
        if (r < 0 && stop && stop()) return Wait::Stopped;
    }
}

}  // namespace

bool deadConnection(int err) {
    return err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == ESHUTDOWN || err == ECONNABORTED;
}

Outcome exchange(int fd, std::string_view request, Clock::time_point start, Clock::time_point deadline,
                 ReplyParser &reply, const StopCheck &stop) {
    Outcome o;
    while (o.sent < request.size()) {
        ssize_t k = ::send(fd, request.data() + o.sent, request.size() - o.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k >= 0) {
            o.sent += static_cast<std::size_t>(k);
            continue;
        }
        int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            Wait w = waitFor(fd, POLLOUT, deadline, stop);
            if (w == Wait::TimedOut) o.sendTimedOut = true;
            if (w == Wait::Stopped) o.stopped = true;
            if (w != Wait::Ready) return o;
            continue;
        }
        o.sendError = err;
        // A peer that closed after part of the request may still have answered it.
        if (o.sent == 0 || (err != EPIPE && err != ECONNRESET)) return o;
        break;
    }
    o.sendSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    static thread_local std::string chunk(65536, '\0');
    for (;;) {
        Wait w = waitFor(fd, POLLIN, deadline, stop);
        if (w == Wait::TimedOut) o.timedOut = true;
        if (w == Wait::Stopped) o.stopped = true;
        if (w != Wait::Ready) return o;
        ssize_t k = ::recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (k > 0) {
            if (reply.feed(std::string_view(chunk.data(), static_cast<std::size_t>(k)))) return o;
            continue;
        }
        if (k == 0) {
            reply.end();
            return o;
        }
        int err = errno;
        if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) continue;
        o.recvError = err;
        return o;
    }
}

}  // namespace transport::httpwire
