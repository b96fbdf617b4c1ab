#pragma once
// The refusals a route gives (their statuses and texts are what the client reads), and the
// record that carries them while the remaining routes are tried.
#include <string>
#include <string_view>

namespace zerlo {

inline constexpr std::string_view METHOD_NOT_ALLOWED_TEXT = "HTTP method not allowed";
inline constexpr std::string_view UNSUPPORTED_MEDIA_TYPE_TEXT = "The request's content-type is not supported";
inline constexpr std::string_view BODY_READ_ERROR_PREFIX = "Request body read error: ";
inline constexpr std::string_view BODY_DESERIALIZE_ERROR_PREFIX = "Request body deserialize error: ";

// A refusal of the routes tried so far, already resolved to one reason (resolving a
// combination member by member gives the same reason as resolving it whole).
struct RouteRefusal {
    bool path_mismatch_only = true;  // nothing but PathMismatch (or nothing at all) so far
    unsigned status = 0;
    std::string text;
};

// The path matched, the method did not.
inline RouteRefusal method_not_allowed_refusal() {
    return RouteRefusal{false, 405, std::string(METHOD_NOT_ALLOWED_TEXT)};
}

// start with a Content-Type that is not JSON (the decision is is_json_content_type's).
inline RouteRefusal unsupported_media_type_refusal() {
    return RouteRefusal{false, 415, std::string(UNSUPPORTED_MEDIA_TYPE_TEXT)};
}

// start whose body could not be read (the transport's description follows the prefix).
inline RouteRefusal body_read_error_refusal(std::string_view description) {
    return RouteRefusal{false, 400, std::string(BODY_READ_ERROR_PREFIX) + std::string(description)};
}

// start whose body is not a valid start request (the decoder's description follows the prefix).
inline RouteRefusal body_deserialize_error_refusal(std::string_view description) {
    return RouteRefusal{false, 400, std::string(BODY_DESERIALIZE_ERROR_PREFIX) + std::string(description)};
}

}  // namespace zerlo
