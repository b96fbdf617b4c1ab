#pragma once
// The route table of the control API. Routing is split in two pure steps so that the HTTP
// sessions decide when to read a body and where to run the blocking handlers:
//   1. route_request_head: method, target and the first Content-Type value pick a finished reply
//      (ping, refusals), a blocking action (stop, logs), or "start needs the body";
//   2. route_start_body: the body (or why it could not be read) finishes a start request.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/hub/admission/start_params.h"
#include "service/hub/platform/expected.h"
#include "service/hub/routes/browser_guard.h"
#include "service/hub/routes/reply.h"
#include "service/hub/routes/route_refusal.h"

namespace zerlo {

struct RequestHead {
    std::string_view method;
    std::string_view target;
    std::optional<std::string_view> content_type;  // the first Content-Type value
    bool cross_origin = false;                     // BrowserGuard::refused
};

enum class RouteAction {
    reply,  // `reply` is final
    stop,   // run stop_child()
    logs,   // run logs_text()
    start,  // read the body, then route_start_body / route_start_read_error
};

// What the request head decided.
struct RouteDecision {
    RouteAction action = RouteAction::reply;
    Reply reply;           // for RouteAction::reply
    RouteRefusal pending;  // for RouteAction::start: the refusals of the routes before it
};

RouteDecision route_request_head(const RequestHead& head);

// The blocking handlers of stop and logs, as replies.
Reply run_action(RouteAction action);
// The logs reply whose body is `text`, a snapshot of the ring shared with other replies.
Reply logs_reply(std::shared_ptr<const LogsText> text);

// The rest of a start request: decode the body, run handle_start; a decoding fault refuses the
// route and the remaining routes are tried as usual.
Reply route_start_body(std::string_view body, const RouteRefusal& pending);
// Its first step alone: the decoded body, or the refusal reply.
Expected<StartParams, Reply> route_start_params(std::string_view body, const RouteRefusal& pending);
Reply route_start_read_error(std::string_view description, const RouteRefusal& pending);

}  // namespace zerlo
