#pragma once
// Masks secrets in request and reply texts before they are logged.
#include <string>
#include <string_view>

namespace transport {

// True for member, parameter and header names that carry a password, a token, a session
// identifier or credentials (compared without case, "_" and "-").
bool isSecretName(std::string_view name);

// `text` with the value of every secret replaced by "***": JSON members ("password": "x"),
// name=value pairs of forms, queries and cookies (JSESSIONID=x) and header lines
// (Authorization: Basic x). Everything else is kept as it is.
std::string redactSecrets(std::string_view text);

}  // namespace transport
