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

std::string build_text(const LogRing& ring) {
    std::size_t size = ring.count == 0 ? 0 : ring.count - 1;
    for (std::size_t i = 0; i < ring.count; ++i) size += ring.entries[(ring.first + i) % LOG_CAPACITY].size();
    std::string text;
    text.reserve(size);
    for (std::size_t i = 0; i < ring.count; ++i) {
        if (i != 0) text.push_back('\n');
        text += ring.entries[(ring.first + i) % LOG_CAPACITY];
    }
    return text;
}

}  // namespace

std::string logs_text(LogRing& ring) {
    std::lock_guard lock(ring.mutex);
    return build_text(ring);
}

std::shared_ptr<const std::string> logs_snapshot(LogRing& ring) {
    std::lock_guard lock(ring.mutex);
    if (!ring.snapshot || ring.snapshot_changes != ring.changes) {
        ring.snapshot = std::make_shared<const std::string>(build_text(ring));
        ring.snapshot_changes = ring.changes;
    }
    return ring.snapshot;
}

}  // namespace zerlo
