#pragma once
// Masks secrets in request and reply texts before they are logged.
#include <string>
#include <string_view>

namespace transport {

// True for member, parameter and header names that carry a password, a token, a session
// identifier or credentials (compared without case, "_" and "-").
bool isSecretName(std::string_view name);

// `text` with the value of every secret replaced by "***": JSON and Python-repr members
// ("password": "x", 'pw': 'x'; names also escaped or percent-encoded; nested values
// whole), name=value and name: value pairs of forms, queries, cookies and texts
// (JSESSIONID=x, password = x), header lines (Authorization: Basic x), XML elements and
// attributes (<password>x</password>), the credentials of "Bearer x" and "Basic x", and
// the user information of URLs (http://user:x@host/). Everything else is kept as it is.
std::string redactSecrets(std::string_view text);

// A master address as it may be logged: user information before the host ("admin:x@host")
// becomes "***", and whatever redactSecrets masks.
std::string redactAddress(std::string_view address);

}  // namespace transport
