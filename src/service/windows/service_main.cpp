#include "service/windows/service_main.h"

#include <exception>
#include <memory>

#include "service/hub/runtime.h"
#include "service/windows/run_service.h"
#include "service/windows/worker_count.h"

namespace zerlo {
namespace {

// Thread creation reports failure by throwing; here it only means "no runtime".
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
    // Neither outcome is reported: a failure leaves the status as the manager last saw it, and
    // an ended server leaves the service RUNNING with no listener until a STOP arrives.
    (void)run_service(*runtime);
}

}  // namespace zerlo
