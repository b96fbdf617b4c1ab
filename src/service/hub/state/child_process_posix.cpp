#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include "service/hub/state/child_process.h"

namespace zerlo {

void terminate_and_wait(ChildProcess& child) {
    if (child.pid <= 0) return;
    // A child that already ended is a zombie until reaped: the kill is harmless and the wait
    // returns at once.
    ::kill(child.pid, SIGKILL);
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {}
    child.pid = -1;
}

}  // namespace zerlo
