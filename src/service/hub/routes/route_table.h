#pragma once
// The route table of the control API. Routing is split in two pure steps so that the HTTP
// sessions decide when to read a body and where to run the blocking handlers:
//   1. route_request_head: method, target and the first Content-Type value pick a finished reply (ping,
//      refusals), a blocking action (stop, logs), or "start needs the body";
//   2. route_start_body: the body (or why it could not be read) finishes a start request.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/hub/limits.h"

namespace zerlo {


inline constexpr std::string_view TEXT_PLAIN_UTF8 = "text/plain; charset=utf-8";
inline constexpr std::string_view TEXT_PLAIN = "text/plain";

inline constexpr std::string_view METHOD_NOT_ALLOWED_TEXT = "HTTP method not allowed";
inline constexpr std::string_view UNSUPPORTED_MEDIA_TYPE_TEXT = "The request's content-type is not supported";
inline constexpr std::string_view BODY_READ_ERROR_PREFIX = "Request body read error: ";
inline constexpr std::string_view BODY_DESERIALIZE_ERROR_PREFIX = "Request body deserialize error: ";
inline constexpr std::string_view FORBIDDEN_TEXT = "Forbidden: cross-origin requests are not allowed";
inline constexpr std::string_view BODY_TOO_LARGE_TEXT = "Request body too large";
// The HTTP/1 server's own refusals, for requests that never reach the routes.
inline constexpr std::string_view BAD_REQUEST_TEXT = "Bad Request";
inline constexpr std::string_view REQUEST_HEADER_FIELDS_TOO_LARGE_TEXT = "Request Header Fields Too Large";
inline constexpr std::string_view UNSUPPORTED_TRANSFER_ENCODING_TEXT = "Bad Request: unsupported transfer-encoding";
inline constexpr std::string_view TRANSFER_ENCODING_WITH_LENGTH_TEXT =
    "Bad Request: transfer-encoding together with content-length";
inline constexpr std::string_view HOST_COUNT_TEXT = "Bad Request: an HTTP/1.1 request needs exactly one host";

// One reply. Constant bodies are referenced, never copied.
struct Reply {
    unsigned status = 200;
    std::string_view content_type;  // a static text; empty: no content-type header
    std::string text;               // the body unless `is_static` is set
    std::string_view static_body;   // a body that lives as long as the program
    bool is_static = false;
    std::shared_ptr<const std::string> shared;  // a body shared with other replies (logs)

    std::string_view body() const noexcept {
        if (shared) return *shared;
        return is_static ? static_body : std::string_view(text);
    }
};

// status 200, "text/plain; charset=utf-8", the text as body.
Reply text_reply(std::string text);
Reply static_reply(unsigned status, std::string_view body);  // plain text, static body
Reply body_too_large_reply();

// A refusal of the routes tried so far, already resolved to one reason (resolving a
// combination member by member gives the same reason as resolving it whole).
struct RouteRefusal {
    bool path_mismatch_only = true;  // nothing but PathMismatch (or nothing at all) so far
    unsigned status = 0;
    std::string text;
};

// Request headers that only browsers send. A session feeds every Host (HTTP/2: :authority),
// Origin and Sec-Fetch-Site value it receives; one unacceptable value refuses the request.
bool is_loopback_host(std::string_view host);
bool is_loopback_origin(std::string_view origin);
bool is_refused_fetch_site(std::string_view value);

struct BrowserGuard {
    bool refused = false;
    // Field names are compared without regard to case; other fields are ignored.
    void field(std::string_view name, std::string_view value) noexcept;
};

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

struct RouteDecision {
    RouteAction action = RouteAction::reply;
    Reply reply;          // for RouteAction::reply
    RouteRefusal pending;    // for RouteAction::start: the refusals of the routes before it
};

RouteDecision route_request_head(const RequestHead& head);

// The blocking handlers of stop and logs, as replies.
Reply run_action(RouteAction action);

// The rest of a start request: decode the body, run handle_start; a decoding fault refuses the
// route and the remaining routes are tried as usual.
Reply route_start_body(std::string_view body, const RouteRefusal& pending);
Reply route_start_read_error(std::string_view description, const RouteRefusal& pending);

// The reason phrase for the statuses this server sends.
std::string_view reason_phrase(unsigned status) noexcept;

}  // namespace zerlo
