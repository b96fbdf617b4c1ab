#include <gtest/gtest.h>

#include <vector>

#include "service/hub/line_splitter.h"

namespace zerlo {
namespace {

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

TEST(Utf8Lossy, ReplacesEachInvalidSequence) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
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
    for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

}  // namespace
}  // namespace zerlo
