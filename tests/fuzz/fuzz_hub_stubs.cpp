// The blocking hub operations, replaced for fuzzing: the HTTP code around them is the real one,
// but a fuzzer must never stop, hash or launch anything.
#include <string>

#include "service/hub/admission/admission.h"
#include "service/hub/state/child_slot.h"
#include "service/hub/state/log_ring.h"

namespace zerlo {

std::string stop_child() { return std::string(); }

std::string handle_start(const StartParams& params) { return "would start " + params.path + " " + params.arg; }

}  // namespace zerlo

namespace zerlo::fuzz {

// A ring with a few lines, so that logs replies have a body.
struct FilledRing {
    FilledRing() {
        push_log_line("first line");
        push_log_line("second line");
    }
};
const FilledRing filled_ring;

}  // namespace zerlo::fuzz
