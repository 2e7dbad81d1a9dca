/*
 * Builds the texts of JSON requests by joining strings, without a JSON library and without sending
 * anything. Addresses, callbacks and durations pass through the escaping function, while
 * credentials are Base64-encoded, which leaves nothing to escape. The data builders return members
 * without the surrounding braces, whereas the request builder inserts its data part unchanged as a
 * complete JSON value, so a caller has to add the braces in between. No state is kept, and
 * optional parts that are not set leave no trace in the text.
 */
#include "_Corvane/ifm/request_text.hh"

#include <cstdio>

namespace ifm {

std::string jsonString(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    // Unsigned, so that bytes from 0x80 up do not turn negative and fall into the control
    // character branch.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    out.push_back('"');
    return out;
}

std::string base64(std::string_view bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Each started group of three gives four characters: 4 bytes need (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap for inputs shorter than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    std::size_t rest = bytes.size() - i;
    if (rest) {
        // One or two bytes are left and the missing low bits stay zero. The single byte 0x41 gives
        // v = 0x410000, twice the index 16, and so "QQ==".
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? alphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::string requestText(std::int64_t cid, std::string_view adr, const std::optional<std::string> &dataPart,
                        const std::optional<Credentials> &auth) {
    std::string text = "{\"code\":\"request\",\"cid\":" + std::to_string(cid) + ",\"adr\":" + jsonString(adr);
    if (dataPart) text += ",\"data\":" + *dataPart;
    if (auth) {
        text += ",\"auth\":{\"user\":\"" + base64(auth->user) + "\",\"passwd\":\"" + base64(auth->password) + "\"}";
    }
    text += "}";
    return text;
}

namespace {
std::string durationPart(const std::optional<std::string> &duration) {
    return duration ? ",\"duration\":" + jsonString(*duration) : std::string();
}
}  // namespace

std::string newValueData(std::string_view valueJson, const std::optional<std::string> &duration) {
    return "\"newvalue\":" + std::string(valueJson) + durationPart(duration);
}

std::string subscribeData(std::string_view callback, const std::vector<std::string> &datatosend,
                          const std::optional<std::string> &duration) {
    std::string text = "\"callback\":" + jsonString(callback) + ",\"datatosend\":[";
    if (datatosend.empty()) {
        text += "\"\"";
    } else {
        for (std::size_t i = 0; i < datatosend.size(); ++i) {
            if (i) text += ",";
            text += jsonString(datatosend[i]);
        }
    }
    return text + "]" + durationPart(duration);
}

std::string callbackData(std::string_view callback) { return "\"callback\":" + jsonString(callback); }

std::string multiReadData(const std::vector<std::string> &adrs) {
    std::string text = "\"datatosend\":[";
    for (std::size_t i = 0; i < adrs.size(); ++i) {
        if (i) text += ", ";
        text += jsonString(adrs[i]);
    }
    return text + "]";
}

}  // namespace ifm
