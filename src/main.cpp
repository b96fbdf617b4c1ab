// Process entry.
#ifdef _WIN32
#include <windows.h>

#include <string>

#include "service/windows/dispatcher_failure.h"
#include "service/windows/service_main.h"
#include "service/windows/service_name.h"

// Registered outside the program as an own-process service; the command line is never read.
int wmain() {
    BOOL started = FALSE;
    DWORD error = NO_ERROR;
    {
        std::wstring name = zerlo::service_name_utf16();
        SERVICE_TABLE_ENTRYW SERVICE_DISPATCH_TABLE[] = {
            {name.data(), zerlo::service_main},
            {nullptr, nullptr},
        };
        // The main thread stays in here for the life of the service, delivering controls.
        started = StartServiceCtrlDispatcherW(SERVICE_DISPATCH_TABLE);
        if (!started) error = GetLastError();
    }
    if (started) return 0;
    // Not started by the service control manager (e.g. from a console).
    zerlo::report_dispatcher_failure(error);
    return 1;
}
#else
#include "service/posix/foreground_host.h"

int main() { return zerlo::run_foreground_host(); }
#endif
