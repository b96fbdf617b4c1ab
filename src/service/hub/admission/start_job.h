#pragma once
// The start handler as the service runs it: the file is hashed in slices by the runtime's hash
// scheduler (so a crowd of huge files cannot hold up a small one), then an admitted file is
// launched on the control lane. The reply text is what handle_start returns.
#include <functional>
#include <optional>
#include <string>

#include "service/hub/admission/admission.h"
#include "service/hub/admission/start_params.h"
#include "service/hub/runtime/hash_scheduler.h"

namespace zerlo {

// How a start ended. Only `answered` carries a text: the rejection message is never made up for a
// file whose digest was not computed.
struct StartOutcome {
    enum class Kind {
        answered,     // `text` is the handler's reply: "" on launch, the rejection, a launch failure
        client_gone,  // nobody waits for the reply any more: nothing is to be sent
        busy,         // the hash was ended to make room for other starts: the client may try again
    };
    Kind kind = Kind::answered;
    std::string text;
};

// How a hash that ended as `how`, with `digest` (nullopt: none was computed), is answered; nullopt
// when the file is the approved one and is to be launched.
std::optional<StartOutcome> outcome_before_launch(SlicedJob::End how, const std::optional<FileDigest>& digest);

// Runs the start handler for `params` and hands its outcome to `done`, on a blocking-pool thread,
// once. The cancellation in scope on the calling thread goes with the job: once it is requested,
// or its client has gone, hashing stops at the next slice. On a thread of no runtime, runs
// handle_start here and now.
void start_admission(StartParams params, std::function<void(StartOutcome)> done);

}  // namespace zerlo
