#pragma once
#include <cstdint>
#include <variant>

#include "service/hub/platform/expected.h"
#include "service/hub/runtime/runtime.h"

namespace zerlo {

// The service task: registers control_handler, reports RUNNING (before the listener is bound) and
// serves the control API on the calling thread. Fails with the GetLastError code of the
// registration or of the status report; succeeds when the server's accept loop ends.
Expected<std::monostate, std::uint32_t> run_service(Runtime& runtime);

}  // namespace zerlo
