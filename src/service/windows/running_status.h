#pragma once
// The one status the service ever reports: running, accepting only STOP.
#include <windows.h>

namespace zerlo {

inline constexpr SERVICE_STATUS RUNNING_STATUS{
    SERVICE_WIN32_OWN_PROCESS,  // dwServiceType
    SERVICE_RUNNING,            // dwCurrentState
    SERVICE_ACCEPT_STOP,        // dwControlsAccepted
    NO_ERROR,                   // dwWin32ExitCode
    0,                          // dwServiceSpecificExitCode
    0,                          // dwCheckPoint
    0,                          // dwWaitHint
};

}  // namespace zerlo
