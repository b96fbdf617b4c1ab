#include "service/hub/admission/string_display.h"

#include <charconv>
#include <cstdint>

#include "service/hub/admission/printable.h"
#include "service/hub/platform/utf8_text.h"

namespace zerlo {

std::string display_quoted(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size() + 2);
    out.push_back('"');
    std::size_t i = 0;
    while (i < utf8.size()) {
        const std::size_t length = utf8_sequence_length(utf8, i);
        if (length == 0) {
            // Callers pass checked text; a stray byte still leaves the message valid UTF-8.
            out += UTF8_REPLACEMENT;
            ++i;
            continue;
        }
        const char32_t cp = utf8_code_point(utf8, i, length);
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (is_printable(cp)) {
                    out.append(utf8, i, length);
                } else {
                    char hex[8];
                    const auto end = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(cp), 16).ptr;
                    out += "\\u{";
                    out.append(hex, end);
                    out.push_back('}');
                }
                break;
        }
        i += length;
    }
    out.push_back('"');
    return out;
}

}  // namespace zerlo
