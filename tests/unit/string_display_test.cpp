#include "service/hub/admission/string_display.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "service/hub/admission/printable.h"
#include "service/hub/platform/utf8_text.h"

namespace zerlo {
namespace {

std::string utf8(char32_t cp) {
    std::string out;
    append_utf8(out, cp);
    return out;
}

// One character alone: shown as it is (escaped empty) or as the given escape.
TEST(StringDisplay, SingleCharacters) {
    struct Case {
        char32_t cp;
        const char* escaped;  // empty: shown as it is
    };
    // clang-format off
    const Case cases[] = {
        // Named escapes and the ASCII edges.
        {0x00, "\\0"}, {0x09, "\\t"}, {0x0A, "\\n"}, {0x0D, "\\r"}, {'"', "\\\""}, {'\\', "\\\\"},
        {'\'', ""}, {' ', ""}, {'~', ""}, {0x01, "\\u{1}"}, {0x08, "\\u{8}"}, {0x0C, "\\u{c}"},
        {0x1F, "\\u{1f}"}, {0x7F, "\\u{7f}"},
        // Cc: C1 controls.
        {0x80, "\\u{80}"}, {0x85, "\\u{85}"}, {0x9F, "\\u{9f}"},
        // Zs other than the ASCII space.
        {0xA0, "\\u{a0}"}, {0x1680, "\\u{1680}"}, {0x2000, "\\u{2000}"}, {0x202F, "\\u{202f}"},
        {0x3000, "\\u{3000}"},
        // Zl, Zp.
        {0x2028, "\\u{2028}"}, {0x2029, "\\u{2029}"},
        // Cf.
        {0xAD, "\\u{ad}"}, {0x200B, "\\u{200b}"}, {0x200D, "\\u{200d}"}, {0x2060, "\\u{2060}"},
        {0xFEFF, "\\u{feff}"}, {0xE0001, "\\u{e0001}"},
        // Co (private use) and Cn (unassigned, noncharacters).
        {0xE000, "\\u{e000}"}, {0xF8FF, "\\u{f8ff}"}, {0xF0000, "\\u{f0000}"}, {0x10FFFD, "\\u{10fffd}"},
        {0x0378, "\\u{378}"}, {0xFFFE, "\\u{fffe}"}, {0xFFFF, "\\u{ffff}"}, {0x10FFFF, "\\u{10ffff}"},
        {0x1FFFE, "\\u{1fffe}"},
        // Grapheme_Extend, whatever the category: Mn, Me, Mc, Lm, Cf.
        {0x0301, "\\u{301}"}, {0x0488, "\\u{488}"}, {0x09BE, "\\u{9be}"}, {0x1D165, "\\u{1d165}"},
        {0xFF9E, "\\u{ff9e}"}, {0x200C, "\\u{200c}"}, {0xE0100, "\\u{e0100}"}, {0xFE0F, "\\u{fe0f}"},
        // Printable: letters, symbols, spacing marks that do not extend, emoji modifiers.
        {0xA1, ""}, {0xE9, ""}, {0x20AC, ""}, {0x4E00, ""}, {0x0903, ""}, {0x1D16D, ""}, {0x1F3FB, ""},
        {0x1F600, ""}, {0xFFFD, ""}, {0xFFFC, ""}, {0x323AF, ""},
    };
    // clang-format on
    for (const Case& c : cases) {
        const std::string shown = *c.escaped == '\0' ? utf8(c.cp) : std::string(c.escaped);
        EXPECT_EQ(display_quoted(utf8(c.cp)), "\"" + shown + "\"") << std::hex << "U+" << static_cast<unsigned>(c.cp);
    }
}

TEST(StringDisplay, Texts) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"C:\\x\\a.exe", R"("C:\\x\\a.exe")"},
        {"it's \"q\"", R"("it's \"q\"")"},
        {std::string("a\0b\r\n", 5), R"("a\0b\r\n")"},
        // A combining mark is escaped after a letter as well as alone or doubled.
        {"e\xcc\x81", R"("e\u{301}")"},
        {"\xcc\x81\xcc\x81x", R"("\u{301}\u{301}x")"},
        {"caf\xc3\xa9 \xe2\x82\xac\xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac\xf0\x9f\x98\x80\""},
        {"a\xc2\xa0"
         "b\xe3\x80\x80"
         "c",
         R"("a\u{a0}b\u{3000}c")"},
        {"\xf4\x8f\xbf\xbf\xf3\xa0\x80\x81", R"("\u{10ffff}\u{e0001}")"},
    };
    for (const Case& c : cases) EXPECT_EQ(display_quoted(c.text), c.shown) << c.text;
}

// The lookup must agree with the table at both edges of every range.
TEST(PrintableTable, EveryRangeEdge) {
    const auto ranges = unprintable_ranges();
    ASSERT_FALSE(ranges.empty());
    EXPECT_EQ(ranges.front().first, U'\0');
    EXPECT_EQ(ranges.back().last, char32_t{0x10FFFF});
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const auto first = static_cast<std::uint32_t>(ranges[i].first);
        const auto last = static_cast<std::uint32_t>(ranges[i].last);
        ASSERT_LE(first, last) << i;
        if (i + 1 < ranges.size()) {
            ASSERT_LT(last + 1, static_cast<std::uint32_t>(ranges[i + 1].first)) << "not sorted or adjacent at " << i;
        }
        EXPECT_FALSE(is_printable(first)) << std::hex << first;
        EXPECT_FALSE(is_printable(last)) << std::hex << last;
        if (first > 0) {
            EXPECT_TRUE(is_printable(first - 1)) << std::hex << first - 1;
        }
        if (last < 0x10FFFF) {
            EXPECT_TRUE(is_printable(last + 1)) << std::hex << last + 1;
        }
    }
}

}  // namespace
}  // namespace zerlo
