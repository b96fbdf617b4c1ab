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
#include "service/hub/state/logs_text.h"

namespace zerlo {

// `text` cut to at most LOG_LINE_LIMIT bytes without splitting a UTF-8 sequence, then marked.
std::string cut_log_line(std::string text);

// The latest LOG_CAPACITY standard-error lines of launched children, oldest first. Each entry is
// one line followed by exactly one "\n", never changed once stored, so that texts taken from the
// ring share it. A fixed circular buffer: appending never reallocates it.
struct LogRing {
    std::mutex mutex;
    std::array<std::shared_ptr<const std::string>, LOG_CAPACITY> entries;
    std::size_t first = 0;  // index of the oldest entry
    std::size_t count = 0;
    std::uint64_t changes = 0;  // lines appended so far
    // The last text taken, shared by every reply made before the next change while any of them
    // still holds it (the ring itself does not keep it alive).
    std::weak_ptr<const LogsText> snapshot;
    std::uint64_t snapshot_changes = 0;
};

// The process-wide ring, created on first use and never destroyed.
LogRing& log_ring();

void push_log_line(LogRing& ring, std::string line);
std::string logs_text(LogRing& ring);
// logs_text as one shared, immutable text: the same object while the ring stays unchanged and
// somebody holds it. It keeps the lines it has alive after the ring has let them go.
std::shared_ptr<const LogsText> logs_snapshot(LogRing& ring);
// Asked for the size of a new text before it is taken; what it returns lives as long as the text.
// An empty result means no text may be taken now.
using SnapshotAdmission = std::function<std::shared_ptr<void>(std::size_t size)>;
// logs_snapshot, with every new text admitted first; empty when it was not.
std::shared_ptr<const LogsText> logs_snapshot(LogRing& ring, const SnapshotAdmission& admit);

// The operations on the process-wide ring.
inline void push_log_line(std::string line) { push_log_line(log_ring(), std::move(line)); }
inline std::string logs_text() { return logs_text(log_ring()); }
inline std::shared_ptr<const LogsText> logs_snapshot() { return logs_snapshot(log_ring()); }

}  // namespace zerlo
