/*
 * Hands the bytes to an optional mirror, then writes them to the standard error handle until none
 * are left.
 */
#include "service/hub/platform/error_output.h"

#include <windows.h>

#include <atomic>

namespace zerlo {
namespace {

// Atomic, so one thread can set the mirror while another is writing.
std::atomic<ErrorMirror> error_mirror{nullptr};

}  // namespace

void set_error_mirror(ErrorMirror mirror) noexcept { error_mirror.store(mirror); }

void write_error_output(std::string_view bytes) noexcept {
    if (ErrorMirror mirror = error_mirror.load()) mirror(bytes);
    HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    // Without a usable handle only the mirror gets the bytes.
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
    while (!bytes.empty()) {
        DWORD written = 0;
        if (!WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) || written == 0)
            return;
        bytes.remove_prefix(written);
    }
}

}  // namespace zerlo
