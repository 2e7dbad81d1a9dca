#include "_CorvaneBase/transport/redact.hh"

#include <array>
#include <cctype>
#include <initializer_list>

namespace transport {
namespace {

constexpr std::string_view kMask = "***";

bool isNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

bool isSpace(char c) { return c == ' ' || c == '\t'; }
bool isBlank(char c) { return isSpace(c) || c == '\r' || c == '\n'; }
bool isQuote(char c) { return c == '"' || c == '\''; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A name as the peer meant it: JSON and Python escapes (\u0070, \x70) and percent
// escapes (%70) decoded; other characters kept. Decoded code points above 0x7F become '?'.
std::string decodeName(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
            i += 2;
        } else if (c == '\\' && i + 1 < s.size()) {
            char k = s[i + 1];
            std::size_t digits = k == 'u' ? 4 : k == 'x' ? 2 : 0;
            if (digits && i + 1 + digits < s.size()) {
                int v = 0;
                bool ok = true;
                for (std::size_t d = 0; d < digits; ++d) {
                    int h = hexValue(s[i + 2 + d]);
                    ok = ok && h >= 0;
                    v = v * 16 + (h < 0 ? 0 : h);
                }
                if (ok) {
                    out += v < 0x80 ? static_cast<char>(v) : '?';
                    i += 1 + digits;
                    continue;
                }
            }
            out += k;
            ++i;
        } else {
            out += c;
        }
    }
    return out;
}

// Index just after the string quoted with s[i] (or the end of the text).
std::size_t endOfString(std::string_view s, std::size_t i) {
    char q = s[i];
    for (std::size_t j = i + 1; j < s.size(); ++j) {
        if (s[j] == '\\') {
            ++j;
        } else if (s[j] == q) {
            return j + 1;
        }
    }
    return s.size();
}

// Index just after the value that starts at `i`: a quoted string, a nested object or
// array (brackets balanced, strings skipped), or a bare word.
std::size_t endOfValue(std::string_view s, std::size_t i) {
    if (i >= s.size()) return i;
    if (isQuote(s[i])) return endOfString(s, i);
    if (s[i] == '{' || s[i] == '[' || s[i] == '(') {
        int depth = 0;
        for (std::size_t j = i; j < s.size(); ++j) {
            char c = s[j];
            if (isQuote(c)) {
                j = endOfString(s, j) - 1;
            } else if (c == '{' || c == '[' || c == '(') {
                ++depth;
            } else if ((c == '}' || c == ']' || c == ')') && --depth == 0) {
                return j + 1;
            }
        }
        return s.size();
    }
    std::size_t j = i;
    while (j < s.size() && s[j] != ',' && s[j] != '}' && s[j] != ']' && s[j] != ')' && !isBlank(s[j])) ++j;
    return j;
}

std::size_t skipSpace(std::string_view s, std::size_t i) {
    while (i < s.size() && isBlank(s[i])) ++i;
    return i;
}

bool startsWithWord(std::string_view s, std::size_t i, std::string_view word) {
    if (i + word.size() > s.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k) {
        if (s[i + k] != word[k]) return false;
    }
    return true;
}

constexpr std::array<std::string_view, 4> kSchemes = {"Bearer", "bearer", "Basic", "Digest"};

// Whether an authorization scheme and its blank start at `i` ("Basic x").
bool startsScheme(std::string_view s, std::size_t i) {
    for (std::string_view scheme : kSchemes) {
        std::size_t j = i + scheme.size();
        if (startsWithWord(s, i, scheme) && j < s.size() && isSpace(s[j])) return true;
    }
    return false;
}

// Where a percent-encoded separator ("%3D" for '=', "%3A" for ':') starts in `raw`, from
// `from` on; npos when there is none.
std::size_t encodedSeparator(std::string_view raw, std::size_t from) {
    for (std::size_t k = from; k + 2 < raw.size(); ++k) {
        if (raw[k] != '%' || raw[k + 1] != '3') continue;
        char c = raw[k + 2];
        if (c == 'D' || c == 'd' || c == 'A' || c == 'a') return k;
    }
    return std::string_view::npos;
}

// Whether a percent-encoded pair separator ("%26" for '&', "%3B" for ';') starts at `k`.
bool encodedPairEnd(std::string_view raw, std::size_t k) {
    if (k + 2 >= raw.size() || raw[k] != '%') return false;
    char a = raw[k + 1], b = raw[k + 2];
    return (a == '2' && b == '6') || (a == '3' && (b == 'B' || b == 'b'));
}

// A run of name characters that holds percent-encoded pairs ("token%3Dx", a whole encoded
// query "a%3D1%26token%3Dx"): the value of each secret name becomes "***".
std::string redactEncodedPairs(std::string_view raw) {
    std::string out;
    std::size_t start = 0;  // start of the current pair
    std::size_t i = 0;
    while (i < raw.size()) {
        std::size_t sep = encodedSeparator(raw, i);
        if (sep == std::string_view::npos) break;
        std::size_t next = i;
        while (next < sep && !encodedPairEnd(raw, next)) ++next;
        if (next < sep) {  // a pair without a separator ends before this one
            start = next + 3;
            out.append(raw.substr(i, start - i));
            i = start;
            continue;
        }
        std::size_t value = sep + 3;
        std::size_t end = value;
        while (end < raw.size() && !encodedPairEnd(raw, end)) ++end;
        out.append(raw.substr(i, value - i));
        if (isSecretName(decodeName(raw.substr(start, sep - start))) && end > value) {
            out += kMask;
        } else {
            out.append(raw.substr(value, end - value));
        }
        i = end;
        if (i < raw.size()) {
            out.append(raw.substr(i, 3));
            i += 3;
        }
        start = i;
    }
    out.append(raw.substr(i));
    return out;
}

// Members with a quoted secret name (JSON, Python repr: "password": x, 'pw': x, also
// "password" = x) get the value "***", quoted as the name is.
std::string redactQuotedMembers(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (!isQuote(s[i])) {
            out += s[i++];
            continue;
        }
        std::size_t end = endOfString(s, i);
        std::size_t sep = skipSpace(s, end);
        std::string_view name = s.substr(i + 1, end > i + 1 ? end - i - 2 : 0);
        if (end > i + 1 && sep < s.size() && (s[sep] == ':' || s[sep] == '=') && isSecretName(decodeName(name))) {
            std::size_t value = skipSpace(s, sep + 1);
            out.append(s.substr(i, value - i));
            out += s[i];
            out += kMask;
            out += s[i];
            i = endOfValue(s, value);
        } else {
            out.append(s.substr(i, end - i));
            i = end;
        }
    }
    return out;
}

// Bare names (forms, queries, cookies, attributes, "name: value" and "name = value"
// texts, XML elements): the value of a secret name becomes "***".
std::string redactBareNames(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    auto nameChar = [](char c) { return isNameChar(c) || c == '%' || c == '\\'; };
    while (i < s.size()) {
        if (!nameChar(s[i]) || (i > 0 && nameChar(s[i - 1]))) {
            out += s[i++];
            continue;
        }
        std::size_t start = i;
        std::size_t j = i;
        while (j < s.size() && nameChar(s[j])) ++j;
        std::string_view raw = s.substr(i, j - i);
        bool element = i > 0 && s[i - 1] == '<';
        // An XML name may carry a namespace prefix (ns:password).
        if (element && j < s.size() && s[j] == ':' && j + 1 < s.size() && nameChar(s[j + 1])) {
            std::size_t k = j + 1;
            while (k < s.size() && nameChar(s[k])) ++k;
            raw = s.substr(i, k - i);
            j = k;
        }
        std::string name = decodeName(raw);
        std::string_view local = name;
        if (element && local.find(':') != std::string_view::npos) local = local.substr(local.find(':') + 1);
        if (!element && encodedSeparator(raw, 0) != std::string_view::npos) {
            out += redactEncodedPairs(raw);  // separators percent-encoded with the pairs: "token%3Dx"
        } else {
            out.append(raw);
        }
        i = j;
        if (i >= s.size() || !isSecretName(local)) continue;
        if (element) {
            // <password>value</password> and <password attr="x">value</...>
            std::size_t close = s.find('>', i);
            if (close == std::string_view::npos || s[close - 1] == '/') continue;
            out.append(s.substr(i, close + 1 - i));
            i = close + 1;
            std::size_t next = s.find('<', i);
            if (next == std::string_view::npos) next = s.size();
            if (next > i) out += kMask;
            i = next;
            continue;
        }
        std::size_t sep = i;
        while (sep < s.size() && isSpace(s[sep])) ++sep;
        if (sep >= s.size() || (s[sep] != '=' && s[sep] != ':')) continue;
        bool header = s[sep] == ':' && sep == i && sep + 1 < s.size() && isSpace(s[sep + 1]);
        std::size_t value = sep + 1;
        while (value < s.size() && isSpace(s[value])) ++value;
        // A header written without the blank after its colon: "Authorization:Basic x".
        if (s[sep] == ':' && sep == i && startsScheme(s, value)) header = true;
        out.append(s.substr(i, value - i));
        i = value;
        if (i < s.size() && isQuote(s[i])) {
            std::size_t end = endOfString(s, i);
            out += s[i];
            out += kMask;
            if (end > i + 1 && s[end - 1] == s[i]) out += s[i];
            i = end;
        } else if (header) {
            // A header line runs to its end; one inside a quoted text ends with that text.
            char quote = start > 0 && isQuote(s[start - 1]) ? s[start - 1] : '\0';
            while (i < s.size() && s[i] != quote && s[i] != '\r' && s[i] != '\n') {
                if (quote && s[i] == '\\') ++i;
                ++i;
            }
            if (i > s.size()) i = s.size();
            out += kMask;
        } else {
            while (i < s.size() && s[i] != '&' && s[i] != ';' && s[i] != ',' && !isQuote(s[i]) && s[i] != '<' &&
                   s[i] != '}' && s[i] != ')' && !isBlank(s[i]))
                ++i;
            out += kMask;
        }
    }
    return out;
}

bool isTokenChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '~' || c == '+' ||
           c == '/' || c == '=' || c == '-' || c == ':' || c == '%';
}

// Credentials of an authorization scheme anywhere in a text: "Bearer x", "Basic x".
std::string redactSchemes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        bool matched = false;
        if (i == 0 || !isNameChar(s[i - 1])) {
            for (std::string_view scheme : kSchemes) {
                if (!startsWithWord(s, i, scheme)) continue;
                std::size_t j = i + scheme.size();
                if (j >= s.size() || !isSpace(s[j])) continue;
                std::size_t k = j;
                while (k < s.size() && isSpace(s[k])) ++k;
                std::size_t end = k;
                if (scheme == "Digest") {
                    while (end < s.size() && !isQuote(s[end]) && s[end] != '\r' && s[end] != '\n') ++end;
                } else {
                    while (end < s.size() && isTokenChar(s[end])) ++end;
                }
                if (end == k || std::string_view(s.substr(k, end - k)) == kMask) continue;
                out.append(s.substr(i, k - i));
                out += kMask;
                i = end;
                matched = true;
                break;
            }
        }
        if (!matched) out += s[i++];
    }
    return out;
}

bool endsUserInfo(char c) { return c == '/' || c == '?' || c == '#' || isQuote(c) || isBlank(c) || c == '<' || c == '>'; }

// User information of URLs ("scheme://user:password@host") becomes "***".
std::string redactUrlUserInfo(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t mark = s.find("://", i);
        if (mark == std::string_view::npos) break;
        std::size_t start = mark + 3;
        out.append(s.substr(i, start - i));
        std::size_t end = start;
        std::size_t at = std::string_view::npos;
        while (end < s.size() && !endsUserInfo(s[end])) {
            if (s[end] == '@') at = end;
            ++end;
        }
        if (at != std::string_view::npos) {
            out += kMask;
            i = at;
        } else {
            i = start;
        }
    }
    out.append(s.substr(i));
    return out;
}

bool inList(std::string_view norm, std::initializer_list<std::string_view> list) {
    for (std::string_view w : list)
        if (norm == w) return true;
    return false;
}

}  // namespace

bool isSecretName(std::string_view name) {
    std::string norm;
    for (char c : name) {
        if (c == '_' || c == '-' || c == '.') continue;
        norm += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (inList(norm, {"pwd", "pw", "pass", "pin", "key", "auth", "passphrase", "pincode", "privatekey",
                      "secretkey", "accesskey", "authkey", "apikey", "psk", "credential", "credentials"}))
        return true;
    static constexpr std::array<std::string_view, 10> kParts = {
        "password", "passwd", "secret", "token", "session", "authorization", "cookie", "apikey", "credential",
        "privatekey"};
    for (std::string_view part : kParts) {
        if (norm.find(part) != std::string::npos) return true;
    }
    return false;
}

std::string redactSecrets(std::string_view text) {
    return redactUrlUserInfo(redactSchemes(redactBareNames(redactQuotedMembers(text))));
}

std::string redactAddress(std::string_view address) {
    std::string text = redactSecrets(address);
    std::size_t at = text.rfind('@');
    if (at == std::string::npos || text.find("://") != std::string::npos) return text;
    std::size_t slash = text.find('/');
    if (slash != std::string::npos && slash < at) return text;
    return std::string(kMask) + text.substr(at);
}

}  // namespace transport
