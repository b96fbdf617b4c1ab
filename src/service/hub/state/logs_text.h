#pragma once
// A logs text as the ring's lines were when it was taken: the lines themselves, shared with the
// ring and with other texts rather than copied, joined by LOGS_SEPARATOR. Taking one costs a
// pointer per line, however long the lines are.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zerlo {

// Between two lines of the text (each line already ends with its own "\n").
inline constexpr std::string_view LOGS_SEPARATOR = "\n";

struct LogsText {
    std::vector<std::shared_ptr<const std::string>> lines;
    std::size_t size = 0;  // bytes of the whole text, separators included
};

// The text's bytes in order, as pieces: line, separator, line, ... Each view lives as long as
// the text.
template <typename Visit>
void for_each_piece(const LogsText& text, Visit&& visit) {
    for (std::size_t i = 0; i < text.lines.size(); ++i) {
        if (i != 0) visit(LOGS_SEPARATOR);
        visit(std::string_view(*text.lines[i]));
    }
}

// Copies up to `size` bytes from `offset` on into `out`; returns how many.
std::size_t copy_logs_text(const LogsText& text, std::size_t offset, char* out, std::size_t size);

// The whole text in one string.
std::string flat_logs_text(const LogsText& text);

}  // namespace zerlo
