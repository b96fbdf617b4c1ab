/*
 * Reads a text of shared lines as bytes, in part or whole.
 */
#include "service/hub/state/logs_text.h"

#include <algorithm>
#include <cstring>

namespace zerlo {

std::size_t copy_logs_text(const LogsText& text, std::size_t offset, char* out, std::size_t size) {
    std::size_t copied = 0;
    for_each_piece(text, [&](std::string_view piece) {
        // The walk cannot stop early, so once `out` is full later pieces are ignored.
        if (copied == size) return;
        // Offset 7 over pieces of 5, 1 and 4 bytes skips two and starts at byte 1 of the third.
        if (offset >= piece.size()) {
            offset -= piece.size();
            return;
        }
        const std::size_t take = std::min(piece.size() - offset, size - copied);
        std::memcpy(out + copied, piece.data() + offset, take);
        copied += take;
        offset = 0;
    });
    return copied;
}

std::string flat_logs_text(const LogsText& text) {
    std::string flat;
    flat.reserve(text.size);
    for_each_piece(text, [&](std::string_view piece) { flat += piece; });
    return flat;
}

}  // namespace zerlo
