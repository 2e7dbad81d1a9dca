#pragma once
// The text of an ifm JSON request: {"code":"request","cid":N,"adr":"...","data":...,
// "auth":{"user":"...","passwd":"..."}} without blanks, and the data texts of the
// value writes and subscriptions. Every text that goes in as a JSON string is escaped
// the way a JSON writer escapes it (quote, backslash, control characters).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ifm {

// `text` as a JSON string, quotes included. Bytes from 0x80 up pass unchanged.
std::string jsonString(std::string_view text);

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64(std::string_view bytes);

struct Credentials {
    std::string user;      // raw bytes
    std::string password;  // raw bytes
};

// The request text. `dataPart` is written after "data": as it is (a JSON value).
std::string requestText(std::int64_t cid, std::string_view adr, const std::optional<std::string> &dataPart,
                        const std::optional<Credentials> &auth);

// "newvalue":<value>[,"duration":"<duration>"]; `valueJson` is a JSON value already.
std::string newValueData(std::string_view valueJson, const std::optional<std::string> &duration);

// "callback":"<url>","datatosend":["a","b"][,"duration":"<duration>"]; an empty list is
// sent as [""].
std::string subscribeData(std::string_view callback, const std::vector<std::string> &datatosend,
                          const std::optional<std::string> &duration);

// "callback":"<url>"
std::string callbackData(std::string_view callback);

// "datatosend":["a", "b"] (", " between the addresses; [] for none).
std::string multiReadData(const std::vector<std::string> &adrs);

}  // namespace ifm
