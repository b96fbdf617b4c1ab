#pragma once
// What an HTTP/2 server remembers of a connection's client streams once they are gone, so that a
// late frame gets the answer its stream's state calls for. Bounded: only recent ends are kept.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include "service/hub/limits.h"

namespace zerlo {

enum class StreamEnd : std::uint8_t {
    closed,           // both sides ended it
    reset_by_client,  // the client's RST_STREAM
    reset_by_server,  // ours: the client's frames in flight are ignored
};

class StreamHistory {
public:
    // A HEADERS frame with a new stream id: the client ids skipped below it can never be used.
    void opened(std::int32_t id);
    // The first record for a stream wins (a reset comes before the close it causes).
    void ended(std::int32_t id, StreamEnd how);
    std::optional<StreamEnd> end_of(std::int32_t id) const;
    bool skipped(std::int32_t id) const;
    std::int32_t highest() const noexcept { return highest_; }

private:
    std::array<std::pair<std::int32_t, StreamEnd>, H2_ENDED_STREAMS_KEPT> ends_{};
    std::size_t next_ = 0;
    std::size_t count_ = 0;
    std::deque<std::pair<std::int32_t, std::int32_t>> skips_;  // ranges of ids, oldest first
    std::int32_t highest_ = 0;
};

}  // namespace zerlo
