#include "service/windows/control_handler.h"

namespace zerlo {

DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
            // No stopped status, no clean-up: open connections drop and a running child outlives us.
            ExitProcess(0);
        case SERVICE_CONTROL_INTERROGATE: return NO_ERROR;
        default: return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

}  // namespace zerlo
