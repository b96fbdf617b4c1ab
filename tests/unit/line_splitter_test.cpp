/*
 * Checks how a byte stream is cut into log lines and how invalid UTF-8 is replaced. Input goes to
 * a `LineSplitter` piece by piece through `feed`, which hands finished lines to a callback;
 * `finish` must follow the last piece, since it delivers a line that has no line feed. The same
 * input is run with several chunk sizes, so a result that depends on where the pieces divide
 * fails. Long lines are also checked for what the splitter holds between pieces.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "service/hub/launch/line_splitter.h"

namespace zerlo {
namespace {

// `chunk` must not be zero, or the loop would never advance. The last piece may be shorter, as
// `substr` clamps the length. Empty input skips `feed` altogether, so it tests `finish` alone.
std::vector<std::string> split(std::string_view bytes, std::size_t chunk) {
    std::vector<std::string> lines;
    auto emit = [&](std::string line) { lines.push_back(std::move(line)); };
    LineSplitter splitter;
    for (std::size_t i = 0; i < bytes.size(); i += chunk) splitter.feed(bytes.substr(i, chunk), emit);
    splitter.finish(emit);
    return lines;
}

TEST(LineSplitter, SplitsAtLineFeedsWhateverTheChunks) {
    struct Case {
        std::string_view bytes;
        std::vector<std::string> lines;
    };
    // Small chunks part a CR from its LF: in steps of 2, "a\r\nb\n" arrives as "a\r", "\nb", "\n",
    // so the CR has to wait for the next byte.
    const Case cases[] = {
        {"a\r\nb\n", {"a", "b"}},
        {"a\nb", {"a", "b"}},
        {"x\r\r\n", {"x\r"}},
        {"x\r", {"x\r"}},  // no LF at the end: the CR is not a line break
        {"a\n\nb\n", {"a", "", "b"}},
        {"\n", {""}},
        {"", {}},
        {"mid\rdle\n", {"mid\rdle"}},
    };
    for (const Case& c : cases)
        for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{64}})
            EXPECT_EQ(split(c.bytes, chunk), c.lines) << c.bytes << " in chunks of " << chunk;
}

// Whatever the chunks, a long line is cut at the bound and never held beyond it, and the next
// line is whole again.
TEST(LineSplitter, LongLineKeepsItsHeadAndIsMarked) {
    const std::string limit_a(LOG_LINE_LIMIT, 'a');
    const std::string marked_a = limit_a + std::string(LOG_CUT_MARKER);
    // Two bytes long: starting at LOG_LINE_LIMIT - 1 it would be halved by the bound, so all of it
    // is dropped; starting at LOG_LINE_LIMIT - 2 it just fits and stays.
    const std::string e_acute = "\xC3\xA9";
    struct Case {
        std::string name;
        std::string bytes;
        // A CR before the LF counts towards the bound, so `limit_a` plus CRLF is expected with the
        // marker.
        std::vector<std::string> lines;
    };
    // clang-format off
    const Case cases[] = {
        {"at the bound", limit_a + "\nnext\n", {limit_a, "next"}},
        {"at the bound, CRLF", limit_a + "\r\n", {marked_a}},
        {"one over", limit_a + "b\nnext\n", {marked_a, "next"}},
        {"far over", limit_a + std::string(300000, 'b') + "\nnext", {marked_a, "next"}},
        {"no line break at all", limit_a + std::string(300000, 'b'), {marked_a}},
        {"character across the bound", std::string(LOG_LINE_LIMIT - 1, 'a') + e_acute + "\n",
         {std::string(LOG_LINE_LIMIT - 1, 'a') + std::string(LOG_CUT_MARKER)}},
        {"character ending at the bound", std::string(LOG_LINE_LIMIT - 2, 'a') + e_acute + "z\n",
         {std::string(LOG_LINE_LIMIT - 2, 'a') + e_acute + std::string(LOG_CUT_MARKER)}},
    };
    // clang-format on
    for (const Case& c : cases)
        for (std::size_t chunk : {std::size_t{1}, std::size_t{4093}, std::size_t{8192}, c.bytes.size()}) {
            std::vector<std::string> lines;
            LineSplitter splitter;
            std::size_t most_held = 0;
            for (std::size_t i = 0; i < c.bytes.size(); i += chunk) {
                splitter.feed(std::string_view(c.bytes).substr(i, chunk),
                              [&](std::string line) { lines.push_back(std::move(line)); });
                // Sampled after each `feed`, so this measures what is kept between calls, not a
                // peak inside one.
                most_held = std::max(most_held, splitter.pending_size());
            }
            splitter.finish([&](std::string line) { lines.push_back(std::move(line)); });
            // A plain bool keeps the very long strings out of the failure message.
            EXPECT_TRUE(lines == c.lines) << c.name << " in chunks of " << chunk;
            EXPECT_LE(most_held, LOG_LINE_LIMIT) << c.name;
        }
}

// Replacement characters take more room than the bytes they replace: the entry stays bounded
// and valid UTF-8.
TEST(LineSplitter, CutLineOfInvalidBytesStaysWithinTheBound) {
    // Each \xFF grows to a three-byte replacement, so bounding only the raw bytes would let the
    // entry reach about three times the limit.
    std::vector<std::string> lines = split(std::string(LOG_LINE_LIMIT + 10, '\xFF') + "\n", 8192);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_LE(lines[0].size(), LOG_LINE_LIMIT + LOG_CUT_MARKER.size());
    EXPECT_TRUE(lines[0].ends_with(LOG_CUT_MARKER));
    // Valid text passes through `utf8_lossy` unchanged, so equality shows that the cut left no
    // partial character.
    EXPECT_EQ(utf8_lossy(lines[0]), lines[0]);
}

TEST(Utf8Lossy, ReplacesEachInvalidSequence) {
    struct Case {
        // Views carry their own length, which lets the "nul\0in" case keep all 6 bytes instead of
        // ending at the NUL.
        std::string_view in;
        std::string_view out;
    };
    // clang-format off
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xC3", "\xEF\xBF\xBD"},                          // truncated at the end
        {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},              // a cut-off sequence is one replacement
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {std::string_view("nul\0in", 6), std::string_view("nul\0in", 6)},
    };
    // clang-format on
    for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

}  // namespace
}  // namespace zerlo
