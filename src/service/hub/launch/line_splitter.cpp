#include "service/hub/launch/line_splitter.h"
#include "service/hub/limits.h"

namespace zerlo {
namespace {

constexpr char replacement[] = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one. Follows the
// well-formed byte sequences of Unicode (no overlongs, no surrogates, nothing above U+10FFFF).
std::size_t valid_sequence_length(const unsigned char* s, std::size_t n, std::size_t& invalid_length) {
    const unsigned char c = s[0];
    invalid_length = 1;
    if (c < 0x80) return 1;
    std::size_t need;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // The maximal prefix of a valid sequence counts as one invalid sequence.
    for (std::size_t i = 1; i <= need; ++i) {
        if (i >= n) {
            invalid_length = i;
            return 0;
        }
        const unsigned char lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
        if (s[i] < lo || s[i] > hi) {
            invalid_length = i;
            return 0;
        }
    }
    return need + 1;
}

// Bytes at the end of `bytes` that begin a UTF-8 sequence but stop before its end.
std::size_t unfinished_tail(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const unsigned char c = s[n - back];
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        if (c < 0xC2 || c > 0xF4) return 0;
        std::size_t invalid = 0;
        const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        // Only a valid prefix of a longer sequence counts as unfinished.
        if (need > back && valid_sequence_length(s + n - back, back, invalid) == 0 && invalid == back) return back;
        return 0;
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
    std::string text = cut_ ? cut_log_line(utf8_lossy(pending_)) : at_line_feed ? finish_line(pending_) : utf8_lossy(pending_);
    pending_.clear();
    if (pending_.capacity() > LINE_READ_KEEP) std::string().swap(pending_);
    cut_ = false;
    return text;
}

std::string utf8_lossy(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    // Fast path: ASCII and valid text come back as one copy.
    std::size_t invalid = 0;
    while (i < n) {
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = valid_sequence_length(s + i, n - i, invalid);
        if (len == 0) break;
        i += len;
    }
    if (i == n) return std::string(bytes);

    std::string out(bytes.substr(0, i));
    while (i < n) {
        std::size_t len = valid_sequence_length(s + i, n - i, invalid);
        if (len == 0) {
            out.append(replacement);
            i += invalid;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

}  // namespace zerlo
