/*
 * Answers stop and logs actions on the spot and passes a start through parameter checking to
 * admission. Only a start reads the body.
 */
#include "service/hub/listener/route_work.h"

#include <utility>

#include "service/hub/admission/start_job.h"

namespace zerlo {

void run_route_work(RouteAction action, std::string_view body, const RouteRefusal& pending,
                    std::function<void(Reply)> done) {
    if (action != RouteAction::start) {
        done(run_action(action));
        return;
    }
    auto params = route_start_params(body, pending);
    if (!params) {
        // A body that gives no parameters ends here with its error reply, so admission never sees
        // it.
        done(std::move(params.error()));
        return;
    }
    start_admission(std::move(*params),
                    [done = std::move(done)](std::string text) { done(text_reply(std::move(text))); });
}

}  // namespace zerlo
