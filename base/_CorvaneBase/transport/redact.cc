#include "_CorvaneBase/transport/redact.hh"

#include <array>
#include <cctype>

namespace transport {
namespace {

constexpr std::string_view kMask = "***";

bool isNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

bool isSpace(char c) { return c == ' ' || c == '\t'; }

// Index just after the JSON string that opens at `i` (or the end of the text).
std::size_t endOfString(std::string_view s, std::size_t i) {
    for (std::size_t j = i + 1; j < s.size(); ++j) {
        if (s[j] == '\\') {
            ++j;
        } else if (s[j] == '"') {
            return j + 1;
        }
    }
    return s.size();
}

// Index just after the JSON value that starts at `i`: a string, a nested object or
// array (brackets balanced, strings skipped), or a bare word.
std::size_t endOfValue(std::string_view s, std::size_t i) {
    if (i >= s.size()) return i;
    if (s[i] == '"') return endOfString(s, i);
    if (s[i] == '{' || s[i] == '[') {
        int depth = 0;
        for (std::size_t j = i; j < s.size(); ++j) {
            char c = s[j];
            if (c == '"') {
                j = endOfString(s, j) - 1;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                return j + 1;
            }
        }
        return s.size();
    }
    std::size_t j = i;
    while (j < s.size() && s[j] != ',' && s[j] != '}' && s[j] != ']' && s[j] != '\r' && s[j] != '\n' &&
           !isSpace(s[j]))
        ++j;
    return j;
}

std::size_t skipSpace(std::string_view s, std::size_t i) {
    while (i < s.size() && (isSpace(s[i]) || s[i] == '\r' || s[i] == '\n')) ++i;
    return i;
}

// JSON members whose name is secret get the value "***".
std::string redactJsonMembers(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] != '"') {
            out += s[i++];
            continue;
        }
        std::size_t end = endOfString(s, i);
        std::size_t colon = skipSpace(s, end);
        std::string_view name = s.substr(i + 1, end > i + 1 ? end - i - 2 : 0);
        if (colon < s.size() && s[colon] == ':' && isSecretName(name)) {
            std::size_t value = skipSpace(s, colon + 1);
            out.append(s.substr(i, value - i));
            out += '"';
            out += kMask;
            out += '"';
            i = endOfValue(s, value);
        } else {
            out.append(s.substr(i, end - i));
            i = end;
        }
    }
    return out;
}

// name=value pairs and "Name: value" lines whose name is secret get the value "***".
std::string redactPairsAndHeaders(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (!isNameChar(s[i]) || (i > 0 && isNameChar(s[i - 1]))) {
            out += s[i++];
            continue;
        }
        std::size_t j = i;
        while (j < s.size() && isNameChar(s[j])) ++j;
        std::string_view name = s.substr(i, j - i);
        out.append(name);
        i = j;
        if (i >= s.size() || !isSecretName(name)) continue;
        if (s[i] == '=') {
            out += '=';
            ++i;
            while (i < s.size() && s[i] != '&' && s[i] != ';' && s[i] != ',' && s[i] != '"' && s[i] != '\r' &&
                   s[i] != '\n' && !isSpace(s[i]))
                ++i;
            out += kMask;
        } else if (s[i] == ':' && i + 1 < s.size() && isSpace(s[i + 1])) {
            out += ": ";
            i += 2;
            while (i < s.size() && s[i] != '"' && s[i] != '\r' && s[i] != '\n') ++i;
            out += kMask;
        }
    }
    return out;
}

}  // namespace

bool isSecretName(std::string_view name) {
    std::string norm;
    for (char c : name) {
        if (c == '_' || c == '-') continue;
        norm += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (norm == "pwd" || norm == "auth") return true;
    static constexpr std::array<std::string_view, 8> kParts = {"password", "passwd",        "secret", "token",
                                                               "session",  "authorization", "cookie", "apikey"};
    for (std::string_view part : kParts) {
        if (norm.find(part) != std::string::npos) return true;
    }
    return false;
}

std::string redactSecrets(std::string_view text) { return redactPairsAndHeaders(redactJsonMembers(text)); }

}  // namespace transport
