/*
 * Turns the error-message section of an API description into a list of JsonCode entries in one
 * pass over its lines. Two flags carry the state: one is set at the heading and stays set, the
 * other marks an entry that is collecting its remark. An empty line closes the entry.
 */
#include "_Corvane/rest/json_codes.hh"

#include <regex>

namespace corvane::rest {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string strip(const std::string &s) {
    size_t b = 0, e = s.size();
    while (b < e && isSpace(s[b])) ++b;
    while (e > b && isSpace(s[e - 1])) --e;
    return s.substr(b, e - b);
}

bool startsWith(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

std::vector<JsonCode> scanJsonCodes(const std::string &description) {
    static const std::regex entry(R"(\* \[([0-9]+)\][^:]*: (.*))");
    std::vector<JsonCode> out;
    bool heading = false, open = false;
    JsonCode cur;
    size_t pos = 0;
    // The comparison includes the end position, so a text that ends in a line feed yields one last
    // empty line, which closes an entry still open.
    while (pos <= description.size()) {
        size_t nl = description.find('\n', pos);
        if (nl == std::string::npos) nl = description.size();
        std::string line = strip(description.substr(pos, nl - pos));
        pos = nl + 1;
        if (!heading && line == "## Error messages") heading = true;
        if (open) {
            if (line.empty()) {
                open = false;
                out.push_back(cur);
            } else if (startsWith(line, "- Remark: ")) {
                cur.remark = line.substr(10);
            } else {
                cur.remark += " " + line;
            }
        } else if (heading) {
            if (startsWith(line, "* [")) {
                std::smatch m;
                // match_continuous ties the match to the start of the line; "* [702] NAME: a: b"
                // gives code "702" and message "a: b".
                if (std::regex_search(line, m, entry, std::regex_constants::match_continuous)) {
                    cur = JsonCode{m[1].str(), m[2].str(), ""};
                    open = true;
                }
            } else if (startsWith(line, "version:")) {
                break;
            }
        }
    }
    return out;
}

}  // namespace corvane::rest
