/*
 * Parses a byte stream into callback messages with a state machine that can pause between calls.
 * feed() appends to buf_ and loops through the states, with pos_ marking what is already consumed;
 * when a line or chunk is incomplete it returns NeedMore and leaves pos_ in place for the next
 * call. Decoded chunks collect in body_. After Complete the caller reads the body and calls
 * next(), which keeps the unread bytes. Invalid leaves the state as it was, so the parser must be
 * reset before reuse.
 */
#include "_Corvane/ifm/callback_message.hh"

namespace ifm {

void CallbackParser::reset() {
    buf_.clear();
    pos_ = 0;
    state_ = State::Preamble;
    contentType_ = chunked_ = false;
    expected_ = 0;
    body_.clear();
    error_.clear();
}

void CallbackParser::next() {
    // Taken before reset() empties buf_. In a state other than Done nothing is kept. The bytes are
    // only stored here; a further feed(), even of an empty view, parses them.
    std::string rest = state_ == State::Done ? buf_.substr(pos_) : std::string();
    reset();
    buf_ = std::move(rest);
}

CallbackParser::Status CallbackParser::fail(std::string why) {
    error_ = std::move(why);
    return Status::Invalid;
}

bool CallbackParser::takeLine(std::string &line) {
    std::size_t end = buf_.find("\r\n", pos_);
    if (end == std::string::npos) return false;
    line = buf_.substr(pos_, end - pos_);
    pos_ = end + 2;
    return true;
}

CallbackParser::Status CallbackParser::feed(std::string_view bytes) {
    buf_.append(bytes.data(), bytes.size());
    // Consumed bytes stay in buf_ until next() or reset(), so the limit covers headers, chunk
    // framing and any following bytes as well as the body.
    if (buf_.size() > kCallbackMaxMessage) return fail("message too long");
    std::string line;
    while (true) {
        switch (state_) {
        case State::Preamble: {
            // A ";" with no line end counts too, but only if nothing else is waiting.
            if (buf_.compare(pos_, std::string::npos, ";") == 0) return Status::Stop;
            if (!takeLine(line)) return Status::NeedMore;
            if (line == ";") return Status::Stop;
            if (line.rfind("POST ", 0) == 0) state_ = State::Headers;
            break;
        }
        case State::Headers:
            if (!takeLine(line)) return Status::NeedMore;
            if (line.empty()) {
                state_ = State::Size;
            } else if (line == "Content-Type: application/json") {
                contentType_ = true;
            } else if (line == "Transfer-Encoding: chunked") {
                chunked_ = true;
            }
            break;
        case State::Size: {
            if (!takeLine(line)) return Status::NeedMore;
            if (line.empty()) break;
            std::uint64_t n = 0;
            for (char c : line) {
                int v;
                if (c >= '0' && c <= '9') v = c - '0';
                else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
                else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
                else return fail("invalid chunk size: " + line);
                // "1a" gives 1, then 1 * 16 + 10 = 26. Testing the limit after each digit keeps n
                // far below overflow, however long the line.
                n = n * 16 + static_cast<std::uint64_t>(v);
                if (n > kCallbackMaxMessage) return fail("chunk too long: " + line);
            }
            if (line.size() == 0) return fail("invalid chunk size");
            expected_ = n;
            state_ = n == 0 ? State::Trailer : State::Data;
            break;
        }
        case State::Data:
            // A size of 5 needs 7 bytes: the data plus its CR LF.
            if (buf_.size() - pos_ < expected_ + 2 || buf_.compare(pos_ + expected_, 2, "\r\n") != 0) {
                // A data line ends at its CR LF: one that ends elsewhere has the wrong length.
                std::size_t end = buf_.find("\r\n", pos_);
                if (end == std::string::npos) return Status::NeedMore;
                if (end - pos_ != expected_)
                    return fail("ifm event invalid chunk length: " + std::to_string(end - pos_) +
                                " (expected: " + std::to_string(expected_) + ")");
            }
            body_.append(buf_, pos_, expected_);
            pos_ += expected_ + 2;
            state_ = State::Size;
            break;
        case State::Trailer:
            if (!takeLine(line)) return Status::NeedMore;
            if (line.empty()) {
                state_ = State::Done;
                return Status::Complete;
            }
            break;  // trailer fields are passed over
        case State::Done:
            return Status::Complete;
        }
    }
}

}  // namespace ifm
