/*
 * Checks the text of one-line error reports: escape_one_line alone on short strings, then
 * api_error_line, which must put its message between quotes with the same escapes.
 */
#include "service/windows/error_line.h"

#include <gtest/gtest.h>

#include <string>

namespace zerlo {
namespace {

TEST(EscapeOneLine, EscapesOnlyQuoteBackslashTabCrLf) {
    // Both fields are std::string so that the NUL case, built with length 3, is compared in full.
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", ""},
        {"plain text.", "plain text."},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"C:\\path\\", "C:\\\\path\\\\"},
        {"a\tb\rc\nd", "a\\tb\\rc\\nd"},
        {"two\r\nlines", "two\\r\\nlines"},
        // Other bytes pass as they are: UTF-8, other controls, NUL.
        {"caf\xc3\xa9 \x01\x7f", "caf\xc3\xa9 \x01\x7f"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) EXPECT_EQ(escape_one_line(c.in), c.out) << c.in;
}

TEST(ApiErrorLine, IsOneLineWithCodeAndQuotedMessage) {
    const std::string line = api_error_line("StartServiceCtrlDispatcherW", 1063,
                                            "The service process could not connect to the service controller.");
    EXPECT_EQ(line,
              "Error: Windows API call StartServiceCtrlDispatcherW failed: code 1063, "
              "\"The service process could not connect to the service controller.\"\n");
}

TEST(ApiErrorLine, MessageWithLineBreaksStaysOnOneLine) {
    // The code is the largest 32-bit unsigned value, which would print as -1 if handled as signed.
    const std::string line = api_error_line("X", 4294967295u, "first\r\nsecond \"q\"");
    EXPECT_EQ(line, "Error: Windows API call X failed: code 4294967295, \"first\\r\\nsecond \\\"q\\\"\"\n");
    // find returns the first line feed, so finding it at the end rules out an earlier one.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_EQ(line.find('\r'), std::string::npos);
}

}  // namespace
}  // namespace zerlo
