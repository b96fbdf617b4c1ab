#include "service/hub/state/log_ring.h"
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
    line.push_back('\n');
    std::lock_guard lock(ring.mutex);
    ++ring.changes;
    if (ring.count == LOG_CAPACITY) {
        ring.entries[ring.first] = std::move(line);
        ring.first = (ring.first + 1) % LOG_CAPACITY;
    } else {
        ring.entries[(ring.first + ring.count) % LOG_CAPACITY] = std::move(line);
        ++ring.count;
    }
}

namespace {

std::size_t text_size(const LogRing& ring) {
    std::size_t size = ring.count == 0 ? 0 : ring.count - 1;
    for (std::size_t i = 0; i < ring.count; ++i) size += ring.entries[(ring.first + i) % LOG_CAPACITY].size();
    return size;
}

std::string build_text(const LogRing& ring) {
    std::string text;
    text.reserve(text_size(ring));
    for (std::size_t i = 0; i < ring.count; ++i) {
        if (i != 0) text.push_back('\n');
        text += ring.entries[(ring.first + i) % LOG_CAPACITY];
    }
    return text;
}

// A copy with what admitted it; the text goes first, then the admission.
struct Snapshot {
    std::shared_ptr<void> admission;
    std::string text;
};

}  // namespace

std::string logs_text(LogRing& ring) {
    std::lock_guard lock(ring.mutex);
    return build_text(ring);
}

std::shared_ptr<const std::string> logs_snapshot(LogRing& ring, const SnapshotAdmission& admit) {
    std::lock_guard lock(ring.mutex);
    if (ring.snapshot_changes == ring.changes) {
        if (auto kept = ring.snapshot.lock()) return kept;
    }
    std::shared_ptr<void> admission = admit(text_size(ring));
    if (!admission) return nullptr;
    auto made = std::make_shared<Snapshot>();
    made->admission = std::move(admission);
    made->text = build_text(ring);
    std::shared_ptr<const std::string> snapshot(made, &made->text);
    ring.snapshot = snapshot;
    ring.snapshot_changes = ring.changes;
    return snapshot;
}

std::shared_ptr<const std::string> logs_snapshot(LogRing& ring) {
    static int always;
    // A non-empty pointer that owns nothing.
    return logs_snapshot(ring, [](std::size_t) { return std::shared_ptr<void>(std::shared_ptr<void>(), &always); });
}

}  // namespace zerlo
