#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zerlo
