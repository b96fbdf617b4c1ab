#pragma once
#include <array>
#include <cstddef>
#include <mutex>
#include <string>

namespace zerlo {

inline constexpr std::size_t LOG_CAPACITY = 100;

// The latest LOG_CAPACITY standard-error lines of launched children, oldest first. Each entry is
// one line followed by exactly one "\n". A fixed circular buffer: appending never reallocates it.
struct LogRing {
    std::mutex mutex;
    std::array<std::string, LOG_CAPACITY> entries;
    std::size_t first = 0;  // index of the oldest entry
    std::size_t count = 0;
};

// The process-wide ring, created on first use and never destroyed.
LogRing& log_ring();

void push_log_line(LogRing& ring, std::string line);
std::string logs_text(LogRing& ring);

// The operations on the process-wide ring.
inline void push_log_line(std::string line) { push_log_line(log_ring(), std::move(line)); }
inline std::string logs_text() { return logs_text(log_ring()); }

}  // namespace zerlo
