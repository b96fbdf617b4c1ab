#pragma once
// Turns the bytes of a child's standard error into log lines: split at LF, one CR before the LF
// dropped, a last line without LF kept (with any CR it ends in), bytes that are not UTF-8 replaced by U+FFFD.
#include <string>
#include <string_view>

namespace zerlo {

// Valid UTF-8 is returned unchanged; each maximal invalid subsequence becomes U+FFFD (EF BF BD).
std::string utf8_lossy(std::string_view bytes);

class LineSplitter {
public:
    // Feeds a chunk; `emit(std::string)` is called for each complete line, in order.
    template <class Emit>
    void feed(std::string_view chunk, Emit&& emit) {
        while (!chunk.empty()) {
            auto lf = chunk.find('\n');
            if (lf == std::string_view::npos) {
                pending_.append(chunk);
                return;
            }
            if (pending_.empty()) {
                emit(finish_line(chunk.substr(0, lf)));
            } else {
                pending_.append(chunk.substr(0, lf));
                emit(finish_line(pending_));
                pending_.clear();
            }
            chunk.remove_prefix(lf + 1);
        }
    }

    // End of the stream: emits the last line if it has any bytes. It had no LF, so a CR at its
    // end is not a line break and stays.
    template <class Emit>
    void finish(Emit&& emit) {
        if (!pending_.empty()) {
            emit(utf8_lossy(pending_));
            pending_.clear();
        }
    }

    // The bytes of a line without its LF -> the text to log.
    static std::string finish_line(std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return utf8_lossy(line);
    }

private:
    std::string pending_;
};

}  // namespace zerlo
