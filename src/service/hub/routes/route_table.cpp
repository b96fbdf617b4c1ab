#include "service/hub/routes/route_table.h"

#include <array>
#include <utility>

#include "allowed_digest.h"
#include "service/hub/platform/ascii.h"
#include "service/hub/admission/admission.h"
#include "service/hub/state/child_slot.h"
#include "service/hub/admission/content_type.h"
#include "service/hub/state/log_ring.h"
#include "service/hub/admission/start_params.h"

namespace zerlo {
namespace {

struct Route {
    std::string_view method;
    std::string_view segment;
    RouteAction action;
};

// Tried in this order.
constexpr std::array<Route, 4> ROUTES{{
    {"GET", "ping", RouteAction::reply},
    {"POST", "start", RouteAction::start},
    {"POST", "stop", RouteAction::stop},
    {"GET", "logs", RouteAction::logs},
}};
constexpr std::size_t START_ROUTE = 1;

constexpr bool one_route_per_segment() {
    for (std::size_t i = 0; i < ROUTES.size(); ++i) {
        for (std::size_t j = i + 1; j < ROUTES.size(); ++j) {
            if (ROUTES[i].segment == ROUTES[j].segment) return false;
        }
    }
    return true;
}
static_assert(one_route_per_segment(), "allowed_methods gives one method per segment");

// The Allow value of a 405: the methods of the routes whose segment is the request's. Empty when
// none is: nothing is allowed there.
constexpr std::string_view allowed_methods(std::string_view segment) noexcept {
    for (const Route& route : ROUTES) {
        if (route.segment == segment) return route.method;
    }
    return {};
}

// The first path segment of a request target: the query goes, one leading "/" is skipped, and the
// segment ends at the next "/". Absolute-form targets are reduced to their path first.
std::string_view first_segment(std::string_view target) noexcept {
    if (ascii_istarts_with(target, "http://") || ascii_istarts_with(target, "https://")) {
        target.remove_prefix(target.find("//") + 2);
        std::size_t slash = target.find_first_of("/?");
        target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
    }
    target = target.substr(0, target.find('?'));
    if (!target.empty() && target.front() == '/') target.remove_prefix(1);
    return target.substr(0, target.find('/'));
}

// Merges a route's refusal into the accumulated one. A combination is resolved right away: the
// first member is the later route's refusal.
void merge(RouteRefusal& accumulated, RouteRefusal next) {
    if (next.path_mismatch_only) return;
    if (accumulated.path_mismatch_only) {
        accumulated = std::move(next);
        return;
    }
    const RouteRefusal& first = next;
    const RouteRefusal& second = accumulated;
    bool take_first;
    if (first.status == 405) {
        take_first = false;
    } else if (second.status == 405) {
        take_first = true;
    } else {
        take_first = first.status > second.status;
    }
    if (take_first) accumulated = std::move(next);
}

Reply refusal_reply(RouteRefusal refusal, std::string_view segment) {
    if (refusal.path_mismatch_only) {
        Reply reply;
        reply.status = 404;
        reply.is_static = true;
        return reply;
    }
    Reply reply;
    reply.status = refusal.status;
    reply.content_type = TEXT_PLAIN_UTF8;
    reply.text = std::move(refusal.text);
    if (reply.status == 405) reply.extra_header = ExtraHeader{ALLOW_HEADER, allowed_methods(segment)};
    return reply;
}

// Method and path tests of one route.
RouteRefusal test_route(const Route& route, std::string_view method, std::string_view segment, bool& accepted) {
    accepted = false;
    if (method != route.method) return method_not_allowed_refusal();
    if (segment != route.segment) return RouteRefusal{};
    accepted = true;
    return RouteRefusal{};
}

// Tries the routes from `from` on, for a request that earlier routes refused with `accumulated`.
RouteDecision try_routes(std::size_t from, std::string_view method, std::string_view segment,
                         std::optional<std::string_view> content_type, RouteRefusal accumulated) {
    for (std::size_t i = from; i < ROUTES.size(); ++i) {
        const Route& route = ROUTES[i];
        bool accepted = false;
        RouteRefusal refused = test_route(route, method, segment, accepted);
        if (!accepted) {
            merge(accumulated, std::move(refused));
            continue;
        }
        RouteDecision result;
        result.action = route.action;
        if (route.action == RouteAction::reply) {
            result.reply = static_reply(200, ALLOWED_SHA256);
        } else if (route.action == RouteAction::start) {
            if (!is_json_content_type(content_type)) {
                merge(accumulated, unsupported_media_type_refusal());
                continue;
            }
            result.pending = std::move(accumulated);
        }
        return result;
    }
    RouteDecision result;
    result.reply = refusal_reply(std::move(accumulated), segment);
    return result;
}

// After the start route refused its body: the routes after it, then the refusal reply.
Reply refuse_start(RouteRefusal refused, const RouteRefusal& pending) {
    RouteRefusal accumulated = pending;
    merge(accumulated, std::move(refused));
    RouteDecision rest = try_routes(START_ROUTE + 1, ROUTES[START_ROUTE].method, ROUTES[START_ROUTE].segment,
                                    std::nullopt, std::move(accumulated));
    // No later route takes POST /start: what comes back is always a refusal.
    return std::move(rest.reply);
}

}  // namespace

RouteDecision route_request_head(const RequestHead& head) {
    if (head.cross_origin) {
        RouteDecision result;
        result.reply = cross_origin_reply();
        return result;
    }
    return try_routes(0, head.method, first_segment(head.target), head.content_type, RouteRefusal{});
}

Reply run_action(RouteAction action) {
    if (action == RouteAction::stop) return text_reply(stop_child());
    // Every logs reply made before the next line arrives shares one copy of the text.
    return logs_reply(logs_snapshot());
}

Reply logs_reply(std::shared_ptr<const LogsText> text) {
    Reply reply = text_reply(std::string());
    reply.shared = std::move(text);
    reply.content_type = TEXT_PLAIN;
    return reply;
}

Expected<StartParams, Reply> route_start_params(std::string_view body, const RouteRefusal& pending) {
    auto params = decode_start_params(body);
    if (!params) return Unexpected{refuse_start(body_deserialize_error_refusal(describe(params.error())), pending)};
    return std::move(*params);
}

Reply route_start_body(std::string_view body, const RouteRefusal& pending) {
    auto params = route_start_params(body, pending);
    if (!params) return std::move(params.error());
    return text_reply(handle_start(*params));
}

Reply route_start_read_error(std::string_view description, const RouteRefusal& pending) {
    return refuse_start(body_read_error_refusal(description), pending);
}

}  // namespace zerlo
