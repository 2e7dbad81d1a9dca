#pragma once
// The error-message list in the description text of the REST API's OpenAPI document:
//   ## Error messages
//   * [702] NAME: message
//   - Remark: more text
//   (blank line closes the entry)
#include <string>
#include <vector>

namespace corvane::rest {

struct JsonCode {
    std::string code;     // the digits in the brackets
    std::string message;  // text after the first ": " behind the brackets
    std::string remark;   // "- Remark: " text, continued lines joined with one space
};

// Scans `description` line by line (split at every line feed, each line stripped of
// white space at both ends). Entries are returned in the order they are closed; a code
// that occurs twice appears twice (the later one wins when stored in a table).
std::vector<JsonCode> scanJsonCodes(const std::string &description);

}  // namespace corvane::rest
