#pragma once
#include <cstdint>
#include <string_view>
#include <variant>

#include "service/hub/platform/expected.h"
#include "service/hub/runtime/runtime.h"

namespace zerlo {

// A Windows call that failed, and its GetLastError code.
struct ApiFailure {
    std::string_view call;
    std::uint32_t code = 0;
};

// The service task: registers control_handler, reports RUNNING (before the listener is bound) and
// serves the control API on the calling thread. Fails when the registration or the status report
// fails; succeeds when the server's accept loop ends.
Expected<std::monostate, ApiFailure> run_service(Runtime& runtime);

}  // namespace zerlo
