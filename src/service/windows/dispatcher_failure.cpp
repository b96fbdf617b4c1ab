#include "service/windows/dispatcher_failure.h"

#include <windows.h>

#include <string>
#include <string_view>

#include "service/hub/platform/os_error.h"
#include "service/windows/error_line.h"

namespace zerlo {
namespace {

void write_standard_error(std::string_view bytes) noexcept {
    HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
    while (!bytes.empty()) {
        DWORD written = 0;
        if (!WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
            written == 0)
            return;
        bytes.remove_prefix(written);
    }
}

}  // namespace

void report_dispatcher_failure(std::uint32_t code) noexcept {
    try {
        write_standard_error(api_error_line("StartServiceCtrlDispatcherW", code, system_message(code)));
    } catch (...) {
        // Out of memory while building the line: nothing left to report with.
    }
}

}  // namespace zerlo
