#pragma once
// The start handler as the service runs it: the file is hashed in slices by the runtime's hash
// scheduler (so a crowd of huge files cannot hold up a small one), then an admitted file is
// launched on the control lane. The reply text is what handle_start returns.
#include <functional>
#include <string>

#include "service/hub/admission/start_params.h"

namespace zerlo {

// Runs the start handler for `params` and hands its reply text to `done`, on a blocking-pool
// thread, once. The cancellation in scope on the calling thread goes with the job: once it is
// requested, or its client has gone, hashing stops at the next slice. On a thread of no runtime,
// runs handle_start here and now.
void start_admission(StartParams params, std::function<void(std::string)> done);

}  // namespace zerlo
