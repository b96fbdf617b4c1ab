#include <gtest/gtest.h>

#include "service/hub/log_ring.h"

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

TEST(LogRing, KeepsTheLatestHundredLines) {
    LogRing ring;
    for (int i = 1; i <= 101; ++i) push_log_line(ring, std::to_string(i));
    std::string expected;
    for (int i = 2; i <= 101; ++i) expected += (i == 2 ? "" : "\n") + std::to_string(i) + "\n";
    EXPECT_EQ(logs_text(ring), expected);
    for (int i = 102; i <= 350; ++i) push_log_line(ring, std::to_string(i));
    expected.clear();
    for (int i = 251; i <= 350; ++i) expected += (i == 251 ? "" : "\n") + std::to_string(i) + "\n";
    EXPECT_EQ(logs_text(ring), expected);
}

}  // namespace
}  // namespace zerlo
