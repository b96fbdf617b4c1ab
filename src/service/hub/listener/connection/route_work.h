#pragma once
// A request's route work as both sessions run it off their worker: stop, logs, or start with its
// whole body; and the logs reply with its text counted in a memory budget.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "service/hub/listener/connection/memory_budget.h"
#include "service/hub/limits.h"
#include "service/hub/routes/route_table.h"

namespace zerlo {

// A request's reply, or none when its client has gone: then nothing is to be sent.
using RouteOutcome = std::optional<Reply>;

// Runs under whatever cancellation the calling thread has in scope, and hands the outcome to
// `done` once: here and now, or later from another blocking thread (a start's hash runs in slices
// on the runtime's hash scheduler). `body` is read before this returns.
void run_route_work(RouteAction action, std::string_view body, const RouteRefusal& pending,
                    std::function<void(RouteOutcome)> done);

// What a request body past its deadline (BODY_TIMEOUT after its head) is told, after the route's
// "Request body read error: ".
inline std::string body_deadline_text() {
    return "the body was not complete " + std::to_string(BODY_TIMEOUT.count()) + " seconds after the request head";
}

// The logs reply; its text is counted once in `budget` however many replies share it, and given
// back when the last of them is gone. Empty when a new text does not fit: `wanted` is its size.
std::optional<Reply> budgeted_logs_reply(MemoryBudget& budget, std::size_t& wanted);
// The same with the clients' budget.
std::optional<Reply> client_logs_reply(std::size_t& wanted);

}  // namespace zerlo
