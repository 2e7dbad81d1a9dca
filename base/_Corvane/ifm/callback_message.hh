#pragma once
// The ifm event callback as the listener reads it: an HTTP POST with the headers
// "Content-Type: application/json" and "Transfer-Encoding: chunked" and a chunked JSON
// body, several of them possibly on one connection. Works on bytes; chunk sizes count
// bytes. Lines before the request line are dropped; a line ";" there is the stop command.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ifm {

inline constexpr std::size_t kCallbackMaxMessage = 1024 * 1024;

class CallbackParser {
public:
    enum class Status {
        NeedMore,  // feed more bytes
        Complete,  // body() holds the JSON body; leftover() the bytes after the message
        Stop,      // the stop command ";"
        Invalid,   // error() tells why; the connection is to be dropped
    };

    // Appends received bytes and parses as far as they go.
    Status feed(std::string_view bytes);
    // Starts the next message with the bytes left after the last one.
    void next();
    void reset();

    const std::string &body() const { return body_; }
    const std::string &error() const { return error_; }
    std::size_t buffered() const { return buf_.size(); }
    bool started() const { return state_ != State::Preamble; }
    bool headersOk() const { return contentType_ && chunked_; }

private:
    enum class State { Preamble, Headers, Size, Data, Trailer, Done };
    Status fail(std::string why);
    bool takeLine(std::string &line);

    std::string buf_;
    std::size_t pos_ = 0;  // parse position in buf_
    State state_ = State::Preamble;
    bool contentType_ = false;
    bool chunked_ = false;
    std::uint64_t expected_ = 0;
    std::string body_;
    std::string error_;
};

}  // namespace ifm
