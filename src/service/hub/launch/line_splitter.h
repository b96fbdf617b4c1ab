#pragma once
// Turns the bytes of a child's standard error into log lines: split at LF, one CR before the LF
// dropped, a last line without LF kept (with any CR it ends in), bytes that are not UTF-8 replaced by
// U+FFFD, a line longer than LOG_LINE_LIMIT cut.
#include <string>
#include <string_view>

#include "service/hub/state/log_ring.h"

namespace zerlo {

// Valid UTF-8 is returned unchanged; each maximal invalid subsequence becomes U+FFFD (EF BF BD).
std::string utf8_lossy(std::string_view bytes);

// A line longer than LOG_LINE_LIMIT keeps its first LOG_LINE_LIMIT bytes and ends in LOG_CUT_MARKER;
// the rest is dropped as it arrives, so the splitter never holds more than the bound.
class LineSplitter {
public:
    // Feeds a chunk; `emit(std::string)` is called for each complete line, in order.
    template <class Emit>
    void feed(std::string_view chunk, Emit&& emit) {
        while (!chunk.empty()) {
            auto lf = chunk.find('\n');
            if (lf == std::string_view::npos) {
                keep(chunk);
                return;
            }
            if (pending_.empty() && !cut_ && lf <= LOG_LINE_LIMIT) {
                emit(finish_line(chunk.substr(0, lf)));
            } else {
                keep(chunk.substr(0, lf));
                emit(take_pending(true));
            }
            chunk.remove_prefix(lf + 1);
        }
    }

    // End of the stream: emits the last line if it has any bytes. It had no LF, so a CR at its
    // end is not a line break and stays.
    template <class Emit>
    void finish(Emit&& emit) {
        if (!pending_.empty() || cut_) emit(take_pending(false));
    }

    // The bytes of a line without its LF -> the text to log.
    static std::string finish_line(std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return utf8_lossy(line);
    }

    // Bytes held for the line being assembled (never more than LOG_LINE_LIMIT).
    std::size_t pending_size() const noexcept { return pending_.size(); }

private:
    void keep(std::string_view part);
    // The held line as text; `at_line_feed`: it ended at an LF (so a CR before it goes).
    std::string take_pending(bool at_line_feed);

    std::string pending_;
    bool cut_ = false;  // bytes of this line were dropped
};

}  // namespace zerlo
