#include "service/hub/launch/line_splitter.h"

#include "service/hub/limits.h"
#include "service/hub/platform/utf8_text.h"

namespace zerlo {
namespace {

// Bytes at the end of `bytes` that begin a UTF-8 sequence but stop before its end.
std::size_t unfinished_tail(std::string_view bytes) {
    const std::size_t n = bytes.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const auto c = static_cast<unsigned char>(bytes[n - back]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        if (c < 0xC2 || c > 0xF4) return 0;
        // Only a valid prefix of a longer sequence counts as unfinished: one that the end cuts off.
        const Utf8Sequence sequence = utf8_sequence_at(bytes, n - back);
        return !sequence.well_formed && sequence.length == back ? back : 0;
    }
    return 0;
}

}  // namespace

void LineSplitter::keep(std::string_view part) {
    if (cut_) return;
    const std::size_t room = LOG_LINE_LIMIT - pending_.size();
    if (part.size() <= room) {
        pending_.append(part);
        return;
    }
    pending_.append(part.substr(0, room));
    // A character split by the bound is dropped whole rather than shown as a replacement.
    pending_.resize(pending_.size() - unfinished_tail(pending_));
    cut_ = true;
}

std::string LineSplitter::take_pending(bool at_line_feed) {
    std::string text = cut_           ? cut_log_line(utf8_lossy(pending_))
                       : at_line_feed ? finish_line(pending_)
                                      : utf8_lossy(pending_);
    pending_.clear();
    if (pending_.capacity() > LINE_READ_KEEP) std::string().swap(pending_);
    cut_ = false;
    return text;
}

std::string utf8_lossy(std::string_view bytes) {
    const std::size_t n = bytes.size();
    std::size_t i = utf8_valid_prefix(bytes);
    // Fast path: ASCII and valid text come back as one copy.
    if (i == n) return std::string(bytes);

    std::string out(bytes.substr(0, i));
    while (i < n) {
        const Utf8Sequence sequence = utf8_sequence_at(bytes, i);
        if (sequence.well_formed) {
            out.append(bytes.substr(i, sequence.length));
        } else {
            out.append(UTF8_REPLACEMENT);
        }
        i += sequence.length;
    }
    return out;
}

}  // namespace zerlo
