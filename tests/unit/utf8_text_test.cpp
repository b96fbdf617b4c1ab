#include "service/hub/platform/utf8_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace zerlo {
namespace {

// The sequence at the start of a text: a well-formed one whole, otherwise the maximal subpart
// (the bytes one U+FFFD stands for), also when the text ends inside it.
TEST(Utf8Text, SequenceAtStart) {
    struct Case {
        const char* bytes;
        std::size_t length;
        bool well_formed;
    };
    const Case cases[] = {
        {"A", 1, true},
        {"\x7F", 1, true},
        {"\xC2\x80", 2, true},
        {"\xDF\xBF", 2, true},
        {"\xE0\xA0\x80", 3, true},
        {"\xED\x9F\xBF", 3, true},
        {"\xEE\x80\x80", 3, true},
        {"\xF0\x90\x80\x80", 4, true},
        {"\xF4\x8F\xBF\xBF", 4, true},
        {"\xC2\x80\x80", 2, true},  // what follows is not part of it
        // Bytes that never start a sequence.
        {"\x80", 1, false},
        {"\xBF", 1, false},
        {"\xC0\x80", 1, false},
        {"\xC1\xBF", 1, false},
        {"\xF5\x80\x80\x80", 1, false},
        {"\xFF", 1, false},
        // Second bytes outside the lead's range: overlong, surrogate, above U+10FFFF.
        {"\xE0\x80\x80", 1, false},
        {"\xED\xA0\x80", 1, false},
        {"\xF0\x80\x80\x80", 1, false},
        {"\xF4\x90\x80\x80", 1, false},
        {"\xC2\x41", 1, false},
        // A valid prefix broken by a later byte, or cut off by the end of the text.
        {"\xE1\x80\x41", 2, false},
        {"\xF1\x80\x80\x41", 3, false},
        {"\xC2", 1, false},
        {"\xE0\xA0", 2, false},
        {"\xF0\x90\x80", 3, false},
    };
    for (const Case& c : cases) {
        const std::string_view text(c.bytes);
        const Utf8Sequence sequence = utf8_sequence_at(text, 0);
        EXPECT_EQ(sequence.length, c.length) << testing::PrintToString(text);
        EXPECT_EQ(sequence.well_formed, c.well_formed) << testing::PrintToString(text);
        EXPECT_EQ(utf8_sequence_length(text, 0), c.well_formed ? c.length : 0) << testing::PrintToString(text);
        EXPECT_EQ(is_valid_utf8(text), utf8_valid_prefix(text) == text.size()) << testing::PrintToString(text);
    }
    // Only the bytes from `at` on count.
    EXPECT_EQ(utf8_sequence_at("a\xE0\xA0", 1).length, 2u);
    EXPECT_FALSE(utf8_sequence_at("a\xE0\xA0", 1).well_formed);
}

TEST(Utf8Text, ValidPrefix) {
    struct Case {
        std::string bytes;
        std::size_t prefix;
    };
    const Case cases[] = {
        {"", 0},
        {"plain", 5},
        {"\xC3\xA9t\xC3\xA9", 5},
        {"ab\xFF"
         "cd",
         2},
        {"ab\xE2\x82", 2},
        {"\xF0\x9F\x98\x80\xED\xA0\x80", 4},
        {std::string("a\0b", 3), 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8_valid_prefix(c.bytes), c.prefix) << testing::PrintToString(c.bytes);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.prefix == c.bytes.size()) << testing::PrintToString(c.bytes);
    }
}

// A cut never splits a sequence: it backs off to the start of the one it would split.
TEST(Utf8Text, CutSize) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::size_t size;
    };
    const std::string euro = "\xE2\x82\xAC";
    const std::string emoji = "\xF0\x9F\x98\x80";
    const Case cases[] = {
        {"", 0, 0},
        {"abc", 3, 3},
        {"abc", 10, 3},
        {"abc", 2, 2},
        {"abc", 0, 0},
        {"ab" + euro, 5, 5},
        {"ab" + euro, 4, 2},
        {"ab" + euro, 3, 2},
        {"ab" + euro, 2, 2},
        {emoji + emoji, 7, 4},
        {emoji + emoji, 4, 4},
        {emoji, 1, 0},
        {euro + "x", 3, 3},
        // Continuation bytes are backed off over whatever stands before them: to nothing at the start.
        {"\x80\x80\x80", 2, 0},
        {"a\xFF\x80", 2, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8_cut_size(c.text, c.limit), c.size) << testing::PrintToString(c.text) << " limit " << c.limit;
    }
}

// Every scalar value encodes to the sequence of its length and reads back as itself.
TEST(Utf8Text, EveryScalarValueRoundTrips) {
    std::string text;
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        text.clear();
        append_utf8(text, cp);
        const std::size_t expected = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        ASSERT_EQ(text.size(), expected) << std::hex << static_cast<std::uint32_t>(cp);
        const Utf8Sequence sequence = utf8_sequence_at(text, 0);
        ASSERT_TRUE(sequence.well_formed) << std::hex << static_cast<std::uint32_t>(cp);
        ASSERT_EQ(sequence.length, expected) << std::hex << static_cast<std::uint32_t>(cp);
        ASSERT_EQ(utf8_code_point(text, 0, sequence.length), cp) << std::hex << static_cast<std::uint32_t>(cp);
    }
}

}  // namespace
}  // namespace zerlo
