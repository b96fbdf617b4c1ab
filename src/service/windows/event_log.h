#pragma once
// The service's failures to serve as error events, and what it refused as warnings, in the
// Application log under the event source the package registers (the service's name). A service has no standard error:
// the event log is where an administrator looks.
#include <string_view>

namespace zerlo {

enum class ServeFailure {
    listener_failed,      // the listener could not be set up (the port taken, among others)
    workers_refused,      // the system refused a runtime worker
    listener_ended,       // the accept loop returned
    registration_failed,  // the service control manager refused the handler or the status
};

// Reports one error event whose text is `line` (a trailing LF dropped). Failures are ignored:
// this is the last report there is.
void report_serve_failure(ServeFailure failure, std::string_view line) noexcept;

// Reports one warning event: a start refused because the file's location could be changed by
// others than administrators (`report` names the file, the component, who could change it and
// who asked). The hub's refusal reporter.
void report_launch_refusal(std::string_view report) noexcept;

}  // namespace zerlo
