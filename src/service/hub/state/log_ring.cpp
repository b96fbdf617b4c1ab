#include "service/hub/state/log_ring.h"

#include <utility>

#include "service/hub/limits.h"
#include "service/hub/platform/utf8_text.h"

namespace zerlo {

LogRing& log_ring() {
    // Never destroyed: reader threads may still append while the process exits.
    static LogRing* ring = new LogRing;
    return *ring;
}

std::string cut_log_line(std::string text) {
    text.resize(utf8_cut_size(text, LOG_LINE_LIMIT));
    text.append(LOG_CUT_MARKER);
    return text;
}

void push_log_line(LogRing& ring, std::string line) {
    // Lines of any other origin than the reader get the same bound.
    if (line.size() > LOG_LINE_LIMIT + LOG_CUT_MARKER.size()) line = cut_log_line(std::move(line));
    line.reserve(line.size() + 1);  // exactly: the line is kept as long as it is in the ring
    line.push_back('\n');
    auto entry = std::make_shared<const std::string>(std::move(line));
    std::shared_ptr<const std::string> replaced;  // freed after the lock
    std::lock_guard lock(ring.mutex);
    ++ring.changes;
    if (ring.count == LOG_CAPACITY) {
        replaced = std::exchange(ring.entries[ring.first], std::move(entry));
        ring.first = (ring.first + 1) % LOG_CAPACITY;
    } else {
        ring.entries[(ring.first + ring.count) % LOG_CAPACITY] = std::move(entry);
        ++ring.count;
    }
}

namespace {

LogsText take_text(const LogRing& ring) {
    LogsText text;
    text.lines.reserve(ring.count);
    text.size = ring.count == 0 ? 0 : (ring.count - 1) * LOGS_SEPARATOR.size();
    for (std::size_t i = 0; i < ring.count; ++i) {
        const auto& line = ring.entries[(ring.first + i) % LOG_CAPACITY];
        text.lines.push_back(line);
        text.size += line->size();
    }
    return text;
}

// A text with what admitted it; the text goes first, then the admission.
struct Snapshot {
    std::shared_ptr<void> admission;
    LogsText text;
};

}  // namespace

std::string logs_text(LogRing& ring) {
    LogsText text;
    {
        std::lock_guard lock(ring.mutex);
        text = take_text(ring);
    }
    return flat_logs_text(text);
}

std::shared_ptr<const LogsText> logs_snapshot(LogRing& ring, const SnapshotAdmission& admit) {
    std::lock_guard lock(ring.mutex);
    if (ring.snapshot_changes == ring.changes) {
        if (auto kept = ring.snapshot.lock()) return kept;
    }
    LogsText text = take_text(ring);
    std::shared_ptr<void> admission = admit(text.size);
    if (!admission) return nullptr;
    auto made = std::make_shared<Snapshot>();
    made->admission = std::move(admission);
    made->text = std::move(text);
    std::shared_ptr<const LogsText> snapshot(made, &made->text);
    ring.snapshot = snapshot;
    ring.snapshot_changes = ring.changes;
    return snapshot;
}

std::shared_ptr<const LogsText> logs_snapshot(LogRing& ring) {
    static int always;
    // A non-empty pointer that owns nothing.
    return logs_snapshot(ring, [](std::size_t) { return std::shared_ptr<void>(std::shared_ptr<void>(), &always); });
}

}  // namespace zerlo
