/*
 * Converts between UTF-8 and UTF-16 in two calls each way: the first measures, the second fills a
 * string of that size.
 */
#include "service/hub/platform/utf16_win.h"

#include <windows.h>

#include <climits>

namespace zerlo {

std::optional<std::wstring> to_utf16(std::string_view text) {
    // The system call rejects a zero length, so empty text is answered here and does not count as
    // a failure.
    if (text.empty()) return std::wstring{};
    if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    const int length = static_cast<int>(text.size());
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    // MB_ERR_INVALID_CHARS makes malformed UTF-8 fail instead of being replaced.
    if (size <= 0) return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(), size) != size)
        return std::nullopt;
    return wide;
}

// An empty result stands for empty, oversized or failed input alike. With no flags set, an
// unpaired surrogate becomes U+FFFD.
std::string to_utf8(std::wstring_view text) {
    if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) return {};
    const int length = static_cast<int>(text.size());
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string narrow(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), length, narrow.data(), size, nullptr, nullptr);
    return narrow;
}

}  // namespace zerlo
