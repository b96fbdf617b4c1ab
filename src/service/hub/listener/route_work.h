#pragma once
// A request's route work as both sessions run it off their strand: stop, logs, or start with its
// whole body.
#include <string_view>

#include "service/hub/routes/route_table.h"

namespace zerlo {

// Runs under whatever cancellation the calling thread has in scope.
Reply run_route_work(RouteAction action, std::string_view body, const RouteRefusal& pending);

}  // namespace zerlo
