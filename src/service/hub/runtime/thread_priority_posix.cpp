#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "service/hub/runtime/thread_priority.h"

namespace zerlo {

void set_thread_priority_lowered(bool lowered) noexcept {
    // On Linux a thread's nice value is its own (the thread id names it). Going back up needs the
    // right to raise priority; without it the thread stays low until it ends.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), lowered ? 10 : 0);
}

}  // namespace zerlo
