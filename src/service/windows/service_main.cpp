#include "service/windows/service_main.h"

#include <exception>
#include <memory>

#include "service/hub/runtime/runtime.h"
#include "service/windows/run_service.h"
#include "service/windows/worker_count.h"

namespace zerlo {
namespace {

// Only a failed allocation throws here; it means "no runtime".
std::unique_ptr<Runtime> make_runtime() noexcept {
    try {
        return std::make_unique<Runtime>(worker_count());
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace

void WINAPI service_main(DWORD, LPWSTR*) {
    std::unique_ptr<Runtime> runtime = make_runtime();
    if (!runtime) return;
    // A worker the system refused: a service with fewer workers than asked for is not run.
    if (!runtime->start_error().empty()) exit_thread_start_failure(runtime->start_error());
    // Neither outcome is reported: a failure leaves the status as the manager last saw it, and
    // an ended server leaves the service RUNNING with no listener until a STOP arrives.
    (void)run_service(*runtime);
}

}  // namespace zerlo
