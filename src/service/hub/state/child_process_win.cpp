#include <windows.h>

#include "service/hub/state/child_process.h"

namespace zerlo {

void terminate_and_wait(ChildProcess& child) {
    if (!child.process) return;
    // Fails with ERROR_ACCESS_DENIED when the child has already ended; the wait below covers both.
    TerminateProcess(child.process.get(), 1);
    WaitForSingleObject(child.process.get(), INFINITE);
    DWORD exit_code = 0;
    GetExitCodeProcess(child.process.get(), &exit_code);
}

}  // namespace zerlo
