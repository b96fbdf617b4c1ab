#include "service/hub/listener/http2/stream_history.h"

namespace zerlo {

void StreamHistory::opened(std::int32_t id) {
    if (id <= highest_) return;
    const std::int32_t first_skipped = highest_ == 0 ? 1 : highest_ + 2;
    if (first_skipped < id) {
        if (skips_.size() == H2_SKIPPED_STREAMS_KEPT) skips_.pop_front();
        skips_.emplace_back(first_skipped, id - 2);
    }
    highest_ = id;
}

void StreamHistory::ended(std::int32_t id, StreamEnd how) {
    // A reset stream's close comes after its reset (several may be reset at once): the reset is
    // what decides how its late frames are treated.
    if (how == StreamEnd::closed && end_of(id)) return;
    ends_[next_] = {id, how};
    next_ = (next_ + 1) % H2_ENDED_STREAMS_KEPT;
    if (count_ < H2_ENDED_STREAMS_KEPT) ++count_;
}

std::optional<StreamEnd> StreamHistory::end_of(std::int32_t id) const {
    for (std::size_t i = 0; i < count_; ++i) {
        const auto& entry = ends_[(next_ + H2_ENDED_STREAMS_KEPT - 1 - i) % H2_ENDED_STREAMS_KEPT];
        if (entry.first == id) return entry.second;
    }
    return std::nullopt;
}

bool StreamHistory::skipped(std::int32_t id) const {
    for (const auto& [first, last] : skips_) {
        if (id >= first && id <= last) return true;
    }
    return false;
}

}  // namespace zerlo
