#include "_CorvaneBase/transport/redact.hh"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using transport::isSecretName;
using transport::redactSecrets;

TEST(Redact, SecretNames) {
    for (const char *name : {"password", "Password", "passwd", "JSESSIONID", "sessionId", "session_id", "token",
                             "access-token", "Authorization", "Cookie", "auth", "pwd", "api_key", "clientSecret"})
        EXPECT_TRUE(isSecretName(name)) << name;
    for (const char *name : {"user", "code", "cid", "adr", "data", "Content-Type", "author", "passive", "keyword"})
        EXPECT_FALSE(isSecretName(name)) << name;
}

TEST(Redact, MasksSecretValuesOnly) {
    std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"user":"admin","password":"s3cr:et"})", R"({"user":"admin","password":"***"})"},
        {R"({"password" : "a\"b", "x": 1})", R"({"password" : "***", "x": 1})"},
        {R"({"JSESSIONID":"ABC","n":2})", R"({"JSESSIONID":"***","n":2})"},
        {R"({"token": 12345, "k": [1, 2]})", R"({"token": "***", "k": [1, 2]})"},
        {R"({"code":"request","auth":{"user":"dXNlcg==","passwd":"cGFzcw=="},"data":{"v":1}})",
         R"({"code":"request","auth":"***","data":{"v":1}})"},
        {R"({"data":{"session":{"id":"x","ttl":5}},"ok":true})", R"({"data":{"session":"***"},"ok":true})"},
        {"user=a&password=b&x=1", "user=a&password=***&x=1"},
        {"Cookie: JSESSIONID=0A1B; lang=en", "Cookie: ***"},
        {"GET / HTTP/1.1\r\nAuthorization: Basic dXNlcjpwYXNz\r\nHost: m\r\n",
         "GET / HTTP/1.1\r\nAuthorization: ***\r\nHost: m\r\n"},
        {R"({"msg":"token: abc"})", R"({"msg":"token: ***"})"},
        {R"([1, 2])", R"([1, 2])"},
        {"", ""},
        {R"({"password":)", R"({"password":"***")"},
        {R"({"password":"unterminated)", R"({"password":"***")"},
    };
    for (const auto &[in, want] : cases) EXPECT_EQ(redactSecrets(in), want) << in;
}
