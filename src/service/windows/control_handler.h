#pragma once
#include <windows.h>

namespace zerlo {

// HandlerEx registered by run_service; runs on the dispatcher's (main) thread. STOP ends the
// process at once with exit code 0, INTERROGATE answers NO_ERROR, everything else
// ERROR_CALL_NOT_IMPLEMENTED.
DWORD WINAPI control_handler(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);

}  // namespace zerlo
