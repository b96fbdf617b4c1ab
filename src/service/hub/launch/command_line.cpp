#include "service/hub/launch/command_line.h"

namespace zerlo {

std::string quote_windows_argument(std::string_view arg) {
    const bool wrap = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
    std::string out;
    out.reserve(arg.size() + 2);
    if (wrap) out.push_back('"');
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a quote follows them.
        out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        out.push_back(c);
    }
    // Before the closing quote they would escape it: double them.
    out.append(wrap ? 2 * backslashes : backslashes, '\\');
    if (wrap) out.push_back('"');
    return out;
}

std::string child_command_line(std::string_view path, std::string_view arg) {
    std::string line;
    line.reserve(path.size() + arg.size() + 6);
    line.push_back('"');
    line.append(path);
    line.append("\" ");
    line.append(quote_windows_argument(arg));
    return line;
}

}  // namespace zerlo
