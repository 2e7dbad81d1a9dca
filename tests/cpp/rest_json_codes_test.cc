// The error-message scan of the REST API description text.
#include "_Corvane/rest/json_codes.hh"

#include <gtest/gtest.h>

using corvane::rest::scanJsonCodes;

TEST(RestJsonCodes, EntriesRemarksAndContinuations) {
    auto codes = scanJsonCodes(
        "Intro\n* [1] SKIPPED: before the heading\n\n"
        "  ## Error messages  \n\n"
        "* [702] SERVICE_TEMP_UNAVAILABLE: Service temporarily unavailable\n"
        "- Remark: A\n"
        "B\n"
        "\n"
        "* [101] X: plain\n"
        "\n"
        "* [103] Y: first\n"
        "* [104] Z: second\n"
        "\n");
    ASSERT_EQ(codes.size(), 3u);
    EXPECT_EQ(codes[0].code, "702");
    EXPECT_EQ(codes[0].message, "Service temporarily unavailable");
    EXPECT_EQ(codes[0].remark, "A B");
    EXPECT_EQ(codes[1].code, "101");
    EXPECT_EQ(codes[1].remark, "");
    // An entry line inside an open entry continues its remark (one space before it).
    EXPECT_EQ(codes[2].code, "103");
    EXPECT_EQ(codes[2].remark, " * [104] Z: second");
}

TEST(RestJsonCodes, HeadingEndAndUnclosedEntries) {
    EXPECT_TRUE(scanJsonCodes("## error messages\n* [1] A: b\n\n").empty());
    // "version:" outside an entry ends the scan after the heading.
    auto codes = scanJsonCodes("## Error messages\n* [1] A: b\n\nversion: 2\n* [2] B: c\n\n");
    ASSERT_EQ(codes.size(), 1u);
    // A final line feed closes an open entry; without it the entry is not stored.
    EXPECT_EQ(scanJsonCodes("## Error messages\n* [5] A: b\n").size(), 1u);
    EXPECT_TRUE(scanJsonCodes("## Error messages\n* [5] A: b").empty());
    // "* [" lines that do not match are skipped; the message keeps later colons.
    codes = scanJsonCodes("## Error messages\n* [x] bad\n* [7] N: a: b\n\n");
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_EQ(codes[0].message, "a: b");
}
