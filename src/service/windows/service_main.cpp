#include "service/windows/service_main.h"

#include <exception>
#include <memory>
#include <string_view>

#include "service/hub/platform/error_output.h"
#include "service/hub/platform/os_error.h"
#include "service/hub/runtime/runtime.h"
#include "service/windows/error_line.h"
#include "service/windows/event_log.h"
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

// The hub writes its fatal lines to standard error and ends the process; while a stage runs, its
// lines also go to the event log under that stage's event.
void mirror_workers_refused(std::string_view line) noexcept {
    report_serve_failure(ServeFailure::workers_refused, line);
}
void mirror_listener_failed(std::string_view line) noexcept {
    report_serve_failure(ServeFailure::listener_failed, line);
}

constexpr std::string_view LISTENER_ENDED_LINE = "the control API's listener ended; the service no longer serves\n";

void report_registration_failure(const ApiFailure& failure) noexcept {
    try {
        const std::string line = api_error_line(failure.call, failure.code, system_message(failure.code));
        write_error_output(line);
        report_serve_failure(ServeFailure::registration_failed, line);
    } catch (...) {
        // Out of memory while building the line: nothing left to report with.
    }
}

}  // namespace

void WINAPI service_main(DWORD, LPWSTR*) {
    set_error_mirror(mirror_workers_refused);
    std::unique_ptr<Runtime> runtime = make_runtime();
    if (!runtime) return;
    // A worker the system refused: a service with fewer workers than asked for is not run.
    if (!runtime->start_error().empty()) exit_thread_start_failure(runtime->start_error());
    set_error_mirror(mirror_listener_failed);
    auto served = run_service(*runtime);
    set_error_mirror(nullptr);
    // Neither outcome changes the status: a failure leaves it as the manager last saw it, and an
    // ended server leaves the service RUNNING with no listener until a STOP arrives.
    if (!served) {
        report_registration_failure(served.error());
        return;
    }
    write_error_output(LISTENER_ENDED_LINE);
    report_serve_failure(ServeFailure::listener_ended, LISTENER_ENDED_LINE);
}

}  // namespace zerlo
