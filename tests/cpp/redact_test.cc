/*
 * Checks the masking of secrets in text meant to be shown, whatever format the text has. Name
 * matching decides what counts as a secret, and the text scan applies it to JSON, form data,
 * headers, markup and percent-encoded strings. The tests pull in two directions: secret values
 * must vanish, while harmless text must come back byte for byte. A change to the matching rules
 * therefore has to satisfy both the canary list and the unchanged list.
 */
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
    // These contain auth, pass or key as part of a longer word, so a plain substring search would
    // mask them by mistake.
    for (const char *name : {"user", "code", "cid", "adr", "data", "Content-Type", "author", "passive", "keyword"})
        EXPECT_FALSE(isSecretName(name)) << name;
}

TEST(Redact, MasksSecretValuesOnly) {
    // The mask replaces a whole value whatever its type: the number 12345 and the object under
    // "auth" both become the string "***". The text around it stays as it was, including spaces
    // and encoded separators such as %26. Cut-off JSON still gets a complete quoted mask, even
    // when the value is missing or its closing quote never came.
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
        {"Authorization:Basic dXNlcjpwYXNz\r\nHost: m", "Authorization:***\r\nHost: m"},
        {"q=a%3D1%26token%3Dabc%26n%3D2", "q=a%3D1%26token%3D***%26n%3D2"},
        {"x%26pass%3aabc;y=1", "x%26pass%3a***;y=1"},
        {"x%3Atoken=abc", "x%3Atoken=***"},
        {R"([1, 2])", R"([1, 2])"},
        {"", ""},
        {R"({"password":)", R"({"password":"***")"},
        {R"({"password":"unterminated)", R"({"password":"***")"},
    };
    for (const auto &[in, want] : cases) EXPECT_EQ(redactSecrets(in), want) << in;
}

// Every form in which a peer or a caller may carry a secret: the canary never survives.
TEST(Redact, CanaryFormsNeverSurvive) {
    // The canary has only letters and a digit, so no escaping or encoding step can alter it and
    // hide a leak from the search below.
    const std::string c = "Canary7x";
    const std::vector<std::string> forms = {
        "password:" + c,
        "password = " + c,
        "password  :  " + c,
        "pass=" + c,
        "pw=" + c,
        "pin: " + c,
        "key=" + c,
        R"({"private_key":")" + c + R"("})",
        R"({"secret": ")" + c + R"("})",
        R"({"token":")" + c + R"("})",
        R"({"apikey":")" + c + R"("})",
        R"({"credentials":{"user":"u","word":")" + c + R"("}})",
        R"({"outer":{"inner":{"credentials":[")" + c + R"("]}}})",
        R"({"\u0070assword":")" + c + R"("})",
        "pass%77ord=" + c,
        "{'password': '" + c + "'}",
        "{'pw': b'" + c + "'}",
        "<password>" + c + "</password>",
        "<ns:password>" + c + "</ns:password>",
        R"(<login user="u" password=")" + c + R"("/>)",
        "Bearer " + c,
        R"({"h":"Basic )" + c + R"("})",
        "Authorization: Digest username=\"u\", response=\"" + c + "\"",
        R"({"url":"http://admin:)" + c + R"(@127.0.20.1/x"})",
        "see https://u:" + c + "@host/path",
        "PASSWORD=" + c,
        "user.password=" + c,
        "Authorization:Basic " + c,
        "GET / HTTP/1.1\r\nauthorization:Bearer " + c + "\r\n",
        "token%3D" + c,
        "a%3D1%26session%3d" + c + "%26b%3D2",
    };
    for (const std::string &form : forms) {
        std::string out = redactSecrets(form);
        EXPECT_EQ(out.find(c), std::string::npos) << form << " -> " << out;
        // The mask must be present too, otherwise a function that returned an empty string would
        // pass.
        EXPECT_NE(out.find("***"), std::string::npos) << form;
    }
}

TEST(Redact, KeepsWhatIsNoSecret) {
    // Near misses: pin2 is not pin, "basic io" and a bare Basic carry no credentials, and a URL
    // without user data has nothing to mask.
    for (const char *text : {R"({"mode":"basic io","port":1,"keyword":"x"})", "http://127.0.20.1/iolink/v1/devices",
                             R"({"pin2":1,"passive":true,"author":"a"})", "port = 3, mode: DI",
                             "<mode>DO</mode>", "path%3Dvalue%26mode%3DDI", "mode:Basic"})
        EXPECT_EQ(redactSecrets(text), text) << text;
}

TEST(Redact, MasterAddress) {
    EXPECT_EQ(transport::redactAddress("admin:Canary7x@127.0.20.1"), "***@127.0.20.1");
    EXPECT_EQ(transport::redactAddress("127.0.20.1:8080"), "127.0.20.1:8080");
    // An @ after the first slash belongs to the path, so nothing before it is treated as a login.
    EXPECT_EQ(transport::redactAddress("127.0.20.1/a@b"), "127.0.20.1/a@b");
}
