#pragma once
// The entry's "Error: " line, kept free of Windows headers so the text is testable anywhere.
#include <cstdint>
#include <string>
#include <string_view>

namespace zerlo {

// Keeps a system message on one line: '"' and '\' get a backslash, tab, CR and LF become \t, \r
// and \n. Other bytes pass unchanged.
inline std::string escape_one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default: out += c; break;
        }
    }
    return out;
}

// "Error: Windows API call <call> failed: code <code>, "<escaped message>"" and one LF.
inline std::string api_error_line(std::string_view call, std::uint32_t code, std::string_view message) {
    std::string line = "Error: Windows API call ";
    line += call;
    line += " failed: code ";
    line += std::to_string(code);
    line += ", \"";
    line += escape_one_line(message);
    line += "\"\n";
    return line;
}

}  // namespace zerlo
