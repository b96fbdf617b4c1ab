#include "service/hub/listener/route_work.h"

namespace zerlo {

Reply run_route_work(RouteAction action, std::string_view body, const RouteRefusal& pending) {
    return action == RouteAction::start ? route_start_body(body, pending) : run_action(action);
}

}  // namespace zerlo
