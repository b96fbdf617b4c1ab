#include "service/windows/dispatcher_failure.h"

#include <windows.h>

#include <string>

#include "service/hub/platform/error_output.h"
#include "service/hub/platform/os_error.h"
#include "service/windows/error_line.h"

namespace zerlo {

void report_dispatcher_failure(std::uint32_t code) noexcept {
    try {
        write_error_output(api_error_line("StartServiceCtrlDispatcherW", code, system_message(code)));
    } catch (...) {
        // Out of memory while building the line: nothing left to report with.
    }
}

}  // namespace zerlo
