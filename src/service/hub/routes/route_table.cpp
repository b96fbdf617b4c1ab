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
#include "service/hub/limits.h"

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

std::string_view trim(std::string_view text) noexcept {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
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

RouteRefusal reason(unsigned status, std::string text) { return RouteRefusal{false, status, std::move(text)}; }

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

Reply refusal_reply(RouteRefusal rejection) {
    if (rejection.path_mismatch_only) {
        Reply reply;
        reply.status = 404;
        reply.is_static = true;
        return reply;
    }
    Reply reply;
    reply.status = rejection.status;
    reply.content_type = TEXT_PLAIN_UTF8;
    reply.text = std::move(rejection.text);
    return reply;
}

// Method and path tests of one route.
RouteRefusal test_route(const Route& route, std::string_view method, std::string_view segment, bool& accepted) {
    accepted = false;
    if (method != route.method) return reason(405, std::string(METHOD_NOT_ALLOWED_TEXT));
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
                merge(accumulated, reason(415, std::string(UNSUPPORTED_MEDIA_TYPE_TEXT)));
                continue;
            }
            result.pending = std::move(accumulated);
        }
        return result;
    }
    RouteDecision result;
    result.reply = refusal_reply(std::move(accumulated));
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

bool is_loopback_name(std::string_view host) noexcept {
    std::size_t colon = host.find(':');
    std::string_view name = host.substr(0, colon);
    if (colon != std::string_view::npos && host.substr(colon + 1) != LISTEN_PORT_TEXT) return false;
    return name == "127.0.0.1" || ascii_iequals(name, "localhost");
}

}  // namespace

Reply text_reply(std::string text) {
    Reply reply;
    reply.content_type = TEXT_PLAIN_UTF8;
    reply.text = std::move(text);
    return reply;
}

Reply static_reply(unsigned status, std::string_view body) {
    Reply reply;
    reply.status = status;
    reply.content_type = TEXT_PLAIN_UTF8;
    reply.static_body = body;
    reply.is_static = true;
    return reply;
}

Reply body_too_large_reply() { return static_reply(413, BODY_TOO_LARGE_TEXT); }

bool is_loopback_host(std::string_view host) { return is_loopback_name(trim(host)); }

bool is_loopback_origin(std::string_view origin) {
    origin = trim(origin);
    constexpr std::string_view scheme = "http://";
    if (!ascii_istarts_with(origin, scheme)) return false;
    return is_loopback_name(origin.substr(scheme.size()));
}

bool is_refused_fetch_site(std::string_view value) {
    value = trim(value);
    return ascii_iequals(value, "cross-site") || ascii_iequals(value, "same-site");
}

void BrowserGuard::field(std::string_view name, std::string_view value) noexcept {
    if (ascii_iequals(name, "host") || name == ":authority") {
        if (!is_loopback_host(value)) refused = true;
    } else if (ascii_iequals(name, "origin")) {
        if (!is_loopback_origin(value)) refused = true;
    } else if (ascii_iequals(name, "sec-fetch-site")) {
        if (is_refused_fetch_site(value)) refused = true;
    }
}

RouteDecision route_request_head(const RequestHead& head) {
    if (head.cross_origin) {
        RouteDecision result;
        result.reply = static_reply(403, FORBIDDEN_TEXT);
        return result;
    }
    return try_routes(0, head.method, first_segment(head.target), head.content_type, RouteRefusal{});
}

Reply run_action(RouteAction action) {
    if (action == RouteAction::stop) return text_reply(stop_child());
    // Every logs reply made before the next line arrives shares one copy of the text.
    Reply reply = text_reply(std::string());
    reply.shared = logs_snapshot();
    reply.content_type = TEXT_PLAIN;
    return reply;
}

Reply route_start_body(std::string_view body, const RouteRefusal& pending) {
    auto params = decode_start_params(body);
    if (!params) {
        return refuse_start(reason(400, std::string(BODY_DESERIALIZE_ERROR_PREFIX) + describe(params.error())),
                            pending);
    }
    return text_reply(handle_start(*params));
}

Reply route_start_read_error(std::string_view description, const RouteRefusal& pending) {
    return refuse_start(reason(400, std::string(BODY_READ_ERROR_PREFIX) + std::string(description)), pending);
}

std::string_view reason_phrase(unsigned status) noexcept {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 505: return "HTTP Version Not Supported";
        default: return "Unknown";
    }
}

}  // namespace zerlo
