#pragma once
// A request's route work as both sessions run it off their strand: stop, logs, or start with its
// whole body.
#include <functional>
#include <string_view>

#include "service/hub/routes/route_table.h"

namespace zerlo {

// Runs under whatever cancellation the calling thread has in scope, and hands the reply to `done`
// once: here and now, or later from another blocking thread (a start's hash runs in slices on the
// runtime's hash scheduler). `body` is read before this returns.
void run_route_work(RouteAction action, std::string_view body, const RouteRefusal& pending,
                    std::function<void(Reply)> done);

}  // namespace zerlo
