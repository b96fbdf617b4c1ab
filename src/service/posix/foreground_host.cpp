#include "service/posix/foreground_host.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "service/hub/runtime/runtime.h"
#include "service/hub/listener/server.h"
#include "service/hub/state/child_process.h"

namespace zerlo {
namespace {

void end_at_once(int) { _exit(0); }

}  // namespace

int run_foreground_host() {
    struct sigaction action {};
    action.sa_handler = end_at_once;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // A client that goes away mid-reply must not kill the service.
    signal(SIGPIPE, SIG_IGN);

    // Descendants of a child that leave its process group come back to the service when their
    // parent ends, so that stop_child still finds them. Without it they would only escape a stop.
    adopt_orphans();

    Runtime runtime(std::max(1u, std::thread::hardware_concurrency()));
    if (!runtime.start_error().empty()) exit_thread_start_failure(runtime.start_error());
    serve_control_api(runtime);
    // Not reached: serving ends only with the process.
    for (;;) pause();
}

}  // namespace zerlo
