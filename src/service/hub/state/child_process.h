#pragma once
// The record of one launched child, per platform. It owns its operating-system handles.
#ifdef _WIN32
#include "service/hub/platform/unique_handle.h"
#else
#include <sys/types.h>
#endif

namespace zerlo {

#ifdef _WIN32
struct ChildProcess {
    UniqueHandle process;
    UniqueHandle thread;
};
#else
// A child not yet reaped. Discarding the record without terminate_and_wait would leave a zombie,
// so the only way out of ChildSlot is stop_child.
struct ChildProcess {
    pid_t pid = -1;
};
#endif

// Terminates the child (Windows: exit code 1; POSIX: SIGKILL), ignoring a failure such as "already
// ended", then waits without limit for it to end and reaps it.
void terminate_and_wait(ChildProcess& child);

}  // namespace zerlo
