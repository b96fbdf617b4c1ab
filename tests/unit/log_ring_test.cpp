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
    EXPECT_EQ(*first, "a\n");
    EXPECT_EQ(logs_snapshot(ring).get(), first.get());
    push_log_line(ring, "b");
    const auto second = logs_snapshot(ring);
    EXPECT_NE(second.get(), first.get());
    EXPECT_EQ(*second, logs_text(ring));
    EXPECT_EQ(*first, "a\n");  // a reply being sent keeps its text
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
    EXPECT_EQ(*first, "abc\n");
    EXPECT_EQ(logs_snapshot(ring, admit).get(), first.get());
    EXPECT_EQ(asked, std::vector<std::size_t>{4});
    EXPECT_EQ(admission.use_count(), 2);
    push_log_line(ring, "de");
    EXPECT_EQ(logs_snapshot(ring, [](std::size_t) { return std::shared_ptr<void>(); }), nullptr);
    auto second = logs_snapshot(ring, admit);
    EXPECT_EQ(*second, "abc\n\nde\n");
    EXPECT_EQ(asked, (std::vector<std::size_t>{4, 8}));
    first.reset();
    second.reset();
    EXPECT_EQ(admission.use_count(), 1);
    // Nobody holds a copy: the ring keeps none, and the next one is made and admitted afresh.
    EXPECT_EQ(*logs_snapshot(ring, admit), "abc\n\nde\n");
    EXPECT_EQ(asked.size(), 3u);
}

}  // namespace
}  // namespace zerlo
