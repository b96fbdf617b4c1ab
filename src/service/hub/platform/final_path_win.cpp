/*
 * Asks Windows for the path behind an open handle, growing the buffer until it fits, and strips
 * the verbatim prefix for display.
 */
#include "service/hub/platform/final_path_win.h"

#include <windows.h>

namespace zerlo {

Expected<std::wstring, std::uint32_t> final_path(const UniqueHandle& handle) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetFinalPathNameByHandleW(handle.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) return Unexpected{static_cast<std::uint32_t>(GetLastError())};
        // On success `length` leaves out the terminator, so it is always below the buffer size.
        if (length < buffer.size()) {
            buffer.resize(length);
            return buffer;
        }
        buffer.resize(length);  // too small: `length` is the size needed, terminator included
    }
}

std::wstring displayed_path(const std::wstring& final) {
    constexpr std::wstring_view unc = L"\\\\?\\UNC\\";
    constexpr std::wstring_view verbatim = L"\\\\?\\";
    // Tested first, because this prefix also starts with the shorter one: "\\?\UNC\server\share"
    // would otherwise come out as "UNC\server\share".
    if (final.starts_with(unc)) return L"\\\\" + final.substr(unc.size());
    if (final.starts_with(verbatim)) return final.substr(verbatim.size());
    return final;
}

}  // namespace zerlo
