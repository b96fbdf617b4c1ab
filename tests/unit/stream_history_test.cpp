/*
 * Checks how a stream history classifies HTTP/2 stream ids: opening an id above the highest marks
 * the odd ids between as skipped, and ending one records its first reason. Both records are
 * bounded, so old answers expire.
 */
#include "service/hub/listener/http2/stream_history.h"

#include <gtest/gtest.h>

namespace zerlo {
namespace {

TEST(StreamHistory, SkippedIdsAreKnownAsNeverOpened) {
    StreamHistory history;
    history.opened(1);
    history.opened(7);  // skips 3 and 5
    history.opened(9);
    history.opened(5);  // not new: changes nothing
    EXPECT_EQ(history.highest(), 9);
    for (const std::int32_t id : {3, 5}) EXPECT_TRUE(history.skipped(id)) << id;
    // 11 lies above the highest opened id, so it is not yet skipped.
    for (const std::int32_t id : {1, 7, 9, 11}) EXPECT_FALSE(history.skipped(id)) << id;
}

TEST(StreamHistory, FirstEndOfAStreamWins) {
    StreamHistory history;
    // No opened() call is needed before ended().
    history.ended(1, StreamEnd::reset_by_client);
    history.ended(1, StreamEnd::closed);  // the close that the reset caused
    history.ended(3, StreamEnd::reset_by_server);
    history.ended(3, StreamEnd::closed);
    history.ended(5, StreamEnd::closed);
    EXPECT_EQ(history.end_of(1), StreamEnd::reset_by_client);
    EXPECT_EQ(history.end_of(3), StreamEnd::reset_by_server);
    EXPECT_EQ(history.end_of(5), StreamEnd::closed);
    EXPECT_EQ(history.end_of(7), std::nullopt);
}

TEST(StreamHistory, MemoryStaysBoundedWhateverTheClientDoes) {
    StreamHistory history;
    // Every other id skipped, a million streams: only the most recent are remembered.
    for (std::int32_t id = 1; id < 4'000'000; id += 4) {
        history.opened(id);
        history.ended(id, StreamEnd::closed);
    }
    EXPECT_EQ(history.end_of(3'999'997), StreamEnd::closed);
    // The last step opens 3'999'997 after 3'999'993, skipping 3'999'995.
    EXPECT_TRUE(history.skipped(3'999'995));
    EXPECT_EQ(history.end_of(1), std::nullopt);
    // 3 was skipped too but has been forgotten, so false does not prove an id was opened.
    EXPECT_FALSE(history.skipped(3));
}

}  // namespace
}  // namespace zerlo
