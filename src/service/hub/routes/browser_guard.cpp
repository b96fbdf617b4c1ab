/*
 * Decides from a request's headers whether it is addressed to this service under a loopback name
 * and, where a browser reports an origin or fetch site, whether that is acceptable. The session
 * passes fields in one by one, and the verdict builds up in a flag that is set but never cleared
 * here, so a later good value cannot undo a refusal. Absent headers refuse nothing.
 */
#include "service/hub/routes/browser_guard.h"

#include <cstddef>

#include "service/hub/platform/ascii.h"
#include "service/hub/limits.h"

namespace zerlo {
namespace {

bool is_loopback_name(std::string_view name) noexcept {
    return name == LISTEN_HOST || ascii_iequals(name, "localhost");
}

}  // namespace

bool is_loopback_host(std::string_view host) {
    host = trim_whitespace(host);
    // The port starts after the first colon, so a bracketed IPv6 literal such as [::1] is refused.
    // A name without a port passes.
    const std::size_t colon = host.find(':');
    if (colon != std::string_view::npos && host.substr(colon + 1) != LISTEN_PORT_TEXT) return false;
    return is_loopback_name(host.substr(0, colon));
}

bool is_own_origin(std::string_view origin) {
    origin = trim_whitespace(origin);
    constexpr std::string_view scheme = "http://";
    if (!ascii_istarts_with(origin, scheme)) return false;
    const std::string_view authority = origin.substr(scheme.size());
    const std::size_t colon = authority.find(':');
    if (colon == std::string_view::npos || authority.substr(colon + 1) != LISTEN_PORT_TEXT) return false;
    return is_loopback_name(authority.substr(0, colon));
}

bool is_allowed_fetch_site(std::string_view value) {
    value = trim_whitespace(value);
    return ascii_iequals(value, "same-origin") || ascii_iequals(value, "none");
}

void BrowserGuard::field(std::string_view name, std::string_view value) noexcept {
    if (ascii_iequals(name, "host") || name == ":authority") {
        if (!is_loopback_host(value)) refused = true;
    } else if (ascii_iequals(name, "origin")) {
        // The flag is tested before it is set: the first value is judged on its own, and a second
        // refuses even when it repeats an acceptable one.
        if (origin_seen_ || !is_own_origin(value)) refused = true;
        origin_seen_ = true;
    } else if (ascii_iequals(name, "sec-fetch-site")) {
        if (fetch_site_seen_ || !is_allowed_fetch_site(value)) refused = true;
        fetch_site_seen_ = true;
    }
}

Reply cross_origin_reply() { return static_reply(403, FORBIDDEN_TEXT); }

}  // namespace zerlo
