#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "service/hub/runtime/thread_priority.h"

namespace zerlo {

void lower_thread_priority() noexcept {
    // On Linux a thread's nice value is its own (the thread id names it).
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
}

}  // namespace zerlo
