#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "service/hub/state/log_ring.h"

namespace zerlo {
namespace {

TEST(LogRing, EmptyRingGivesEmptyText) {
    LogRing ring;
    EXPECT_EQ(logs_text(ring), "");
}

TEST(LogRing, EntriesAreJoinedWithAnExtraLineFeed) {
    LogRing ring;
    push_log_line(ring, "A");
    push_log_line(ring, "B");
    push_log_line(ring, "C");
    EXPECT_EQ(logs_text(ring), "A\n\nB\n\nC\n");
}

TEST(LogRing, EmptyLineAndCarriageReturnAreStoredUnchanged) {
    LogRing ring;
    push_log_line(ring, "A");
    push_log_line(ring, "");
    push_log_line(ring, "B\rx");
    EXPECT_EQ(logs_text(ring), "A\n\n\n\nB\rx\n");
}

// The logs text of the lines first..last.
std::string joined(int first, int last) {
    std::string text;
    for (int i = first; i <= last; ++i) {
        if (i != first) text.push_back('\n');
        text.append(std::to_string(i));
        text.push_back('\n');
    }
    return text;
}

TEST(LogRing, KeepsTheLatestHundredLines) {
    LogRing ring;
    for (int i = 1; i <= 101; ++i) push_log_line(ring, std::to_string(i));
    EXPECT_EQ(logs_text(ring), joined(2, 101));
    for (int i = 102; i <= 350; ++i) push_log_line(ring, std::to_string(i));
    EXPECT_EQ(logs_text(ring), joined(251, 350));
}

// Lines that do not come through the reader (launch failures) get the same bound.
TEST(LogRing, EntryOfAnyOriginIsBounded) {
    LogRing ring;
    const std::string at_bound(LOG_LINE_LIMIT + LOG_CUT_MARKER.size(), 'x');
    push_log_line(ring, at_bound);
    EXPECT_EQ(logs_text(ring), at_bound + "\n");
    push_log_line(ring, std::string(LOG_LINE_LIMIT - 1, 'y') + "\xE2\x82\xAC" + std::string(1000, 'z'));
    const std::string text = logs_text(ring);
    EXPECT_EQ(text.substr(at_bound.size() + 2),
              std::string(LOG_LINE_LIMIT - 1, 'y') + std::string(LOG_CUT_MARKER) + "\n");
}

}  // namespace
}  // namespace zerlo

namespace zerlo {
namespace {

TEST(LogRingSnapshot, OneSharedCopyUntilTheNextLine) {
    LogRing ring;
    push_log_line(ring, "a");
    const auto first = logs_snapshot(ring);
    EXPECT_EQ(flat_logs_text(*first), "a\n");
    EXPECT_EQ(logs_snapshot(ring).get(), first.get());
    push_log_line(ring, "b");
    const auto second = logs_snapshot(ring);
    EXPECT_NE(second.get(), first.get());
    EXPECT_EQ(flat_logs_text(*second), logs_text(ring));
    EXPECT_EQ(flat_logs_text(*first), "a\n");  // a reply being sent keeps its text
}

// Each new copy is admitted once, with its size, before it is made; what admitted it lives as
// long as the copy, and a refused copy is never made.
TEST(LogRingSnapshot, EveryNewCopyIsAdmittedFirst) {
    LogRing ring;
    push_log_line(ring, "abc");
    std::vector<std::size_t> asked;
    auto admission = std::make_shared<int>(0);
    const SnapshotAdmission admit = [&](std::size_t size) -> std::shared_ptr<void> {
        asked.push_back(size);
        return admission;
    };
    auto first = logs_snapshot(ring, admit);
    EXPECT_EQ(flat_logs_text(*first), "abc\n");
    EXPECT_EQ(logs_snapshot(ring, admit).get(), first.get());
    EXPECT_EQ(asked, std::vector<std::size_t>{4});
    EXPECT_EQ(admission.use_count(), 2);
    push_log_line(ring, "de");
    EXPECT_EQ(logs_snapshot(ring, [](std::size_t) { return std::shared_ptr<void>(); }), nullptr);
    auto second = logs_snapshot(ring, admit);
    EXPECT_EQ(flat_logs_text(*second), "abc\n\nde\n");
    EXPECT_EQ(asked, (std::vector<std::size_t>{4, 8}));
    first.reset();
    second.reset();
    EXPECT_EQ(admission.use_count(), 1);
    // Nobody holds a copy: the ring keeps none, and the next one is made and admitted afresh.
    EXPECT_EQ(flat_logs_text(*logs_snapshot(ring, admit)), "abc\n\nde\n");
    EXPECT_EQ(asked.size(), 3u);
}

// A text shares the ring's lines: a line that stays in the ring is the same bytes in every text
// taken while it is there, and a text keeps the lines the ring has let go.
TEST(LogRingSnapshot, TextsShareTheLinesInsteadOfCopyingThem) {
    LogRing ring;
    for (int i = 0; i < static_cast<int>(LOG_CAPACITY); ++i)
        push_log_line(ring, std::string(1000, static_cast<char>('a' + i % 26)));
    const auto first = logs_snapshot(ring);
    push_log_line(ring, "last");
    const auto second = logs_snapshot(ring);
    ASSERT_EQ(first->lines.size(), LOG_CAPACITY);
    ASSERT_EQ(second->lines.size(), LOG_CAPACITY);
    for (std::size_t i = 1; i < LOG_CAPACITY; ++i) EXPECT_EQ(first->lines[i].get(), second->lines[i - 1].get());
    EXPECT_EQ(first->lines[0].use_count(), 1);  // gone from the ring, kept by the first text
    EXPECT_EQ(first->size, flat_logs_text(*first).size());
    EXPECT_EQ(flat_logs_text(*second), logs_text(ring));
}

// Copying out of a text at any offset and length gives the bytes of the whole text there.
TEST(LogsText, CopiesAnyRangeAcrossLinesAndSeparators) {
    LogRing ring;
    for (const char* line : {"one", "", "three", "x"}) push_log_line(ring, line);
    const auto text = logs_snapshot(ring);
    const std::string flat = flat_logs_text(*text);
    ASSERT_EQ(flat, "one\n\n\n\nthree\n\nx\n");
    for (std::size_t offset = 0; offset <= flat.size(); ++offset) {
        for (std::size_t size = 0; size <= flat.size() + 1; ++size) {
            std::string out(size, '?');
            out.resize(copy_logs_text(*text, offset, out.data(), size));
            EXPECT_EQ(out, flat.substr(offset, size)) << offset << " " << size;
        }
    }
}

}  // namespace
}  // namespace zerlo
