/*
 * Checks how arguments are quoted for a Windows command line, first one by one, then joined with
 * the program's path.
 */
#include <gtest/gtest.h>

#include "service/hub/launch/command_line.h"

namespace zerlo {
namespace {

TEST(CommandLine, QuotesByTheWindowsConvention) {
    struct Case {
        const char* arg;
        const char* quoted;
    };
    // Backslashes double only before a quote: two before an inner quote become four, plus one to
    // escape it. A trailing one doubles only when a closing quote follows.
    const Case cases[] = {
        {"", R"("")"},
        {"plain", "plain"},
        {"two words", R"("two words")"},
        {"tab\there", "\"tab\there\""},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(a\b)", R"(a\b)"},
        {R"(a\\"b)", R"(a\\\\\"b)"},
        {R"(end\)", R"(end\)"},
        {R"(end \)", R"("end \\")"},
        {R"(end \\)", R"("end \\\\")"},
        {R"(\")", R"(\\\")"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\"", R"(\")"},
    };
    for (const Case& c : cases) EXPECT_EQ(quote_windows_argument(c.arg), c.quoted) << c.arg;
}

TEST(CommandLine, PathIsQuotedUnescapedAndFollowedByOneSpace) {
    EXPECT_EQ(child_command_line(R"(C:\Program Files\x.exe)", "a b"), R"("C:\Program Files\x.exe" "a b")");
    EXPECT_EQ(child_command_line("x", ""), R"("x" "")");
}

}  // namespace
}  // namespace zerlo
