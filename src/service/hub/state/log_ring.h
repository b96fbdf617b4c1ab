#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "service/hub/limits.h"

namespace zerlo {

// `text` cut to at most LOG_LINE_LIMIT bytes without splitting a UTF-8 sequence, then marked.
std::string cut_log_line(std::string text);

// The latest LOG_CAPACITY standard-error lines of launched children, oldest first. Each entry is
// one line followed by exactly one "\n". A fixed circular buffer: appending never reallocates it.
struct LogRing {
    std::mutex mutex;
    std::array<std::string, LOG_CAPACITY> entries;
    std::size_t first = 0;  // index of the oldest entry
    std::size_t count = 0;
    std::uint64_t changes = 0;  // lines appended so far
    // The last text built, shared by every reply made before the next change while any of them
    // still holds it (the ring itself does not keep it alive).
    std::weak_ptr<const std::string> snapshot;
    std::uint64_t snapshot_changes = 0;
};

// The process-wide ring, created on first use and never destroyed.
LogRing& log_ring();

void push_log_line(LogRing& ring, std::string line);
std::string logs_text(LogRing& ring);
// logs_text as one shared, immutable copy: the same object while the ring stays unchanged and
// somebody holds it.
std::shared_ptr<const std::string> logs_snapshot(LogRing& ring);
// Asked for the size of a new copy before it is made; what it returns lives as long as the copy.
// An empty result means no copy may be made now.
using SnapshotAdmission = std::function<std::shared_ptr<void>(std::size_t size)>;
// logs_snapshot, with every new copy admitted first; empty when it was not.
std::shared_ptr<const std::string> logs_snapshot(LogRing& ring, const SnapshotAdmission& admit);

// The operations on the process-wide ring.
inline void push_log_line(std::string line) { push_log_line(log_ring(), std::move(line)); }
inline std::string logs_text() { return logs_text(log_ring()); }
inline std::shared_ptr<const std::string> logs_snapshot() { return logs_snapshot(log_ring()); }

}  // namespace zerlo
