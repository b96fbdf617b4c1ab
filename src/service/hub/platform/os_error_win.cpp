/*
 * Fetches the system's text for an error code, trims its end and converts it to UTF-8.
 */
#include <windows.h>

#include <memory>
#include <string>

#include "service/hub/platform/os_error.h"
#include "service/hub/platform/utf16_win.h"

namespace zerlo {

namespace {

// FormatMessageW allocates its buffer with LocalAlloc, so LocalFree has to release it, not delete.
struct LocalFreeDeleter {
    void operator()(wchar_t* text) const noexcept { LocalFree(text); }
};

// Unicode white space, as far as a system message can end with it.
bool is_white_space(wchar_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string system_message(std::uint32_t code) {
    wchar_t* buffer = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument receives a pointer, hence the
    // address of `buffer` behind a cast.
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length == 0) {
        // Read before LocalFree, which could replace the thread's last error.
        const DWORD error = GetLastError();
        if (buffer != nullptr) LocalFree(buffer);
        return "OS Error " + std::to_string(code) + " (FormatMessageW() returned error " + std::to_string(error) + ")";
    }
    // `text` only views this buffer, so the owner has to live until to_utf8 has built its result.
    const std::unique_ptr<wchar_t, LocalFreeDeleter> owner(buffer);
    std::wstring_view text(buffer, length);
    while (!text.empty() && is_white_space(text.back())) text.remove_suffix(1);
    return to_utf8(text);
}

std::uint32_t last_os_error() { return GetLastError(); }

}  // namespace zerlo
