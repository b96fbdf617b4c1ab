#include "service/hub/routes/browser_guard.h"

#include <cstddef>

#include "service/hub/platform/ascii.h"
#include "service/hub/limits.h"

namespace zerlo {
namespace {

bool is_loopback_name(std::string_view host) noexcept {
    std::size_t colon = host.find(':');
    std::string_view name = host.substr(0, colon);
    if (colon != std::string_view::npos && host.substr(colon + 1) != LISTEN_PORT_TEXT) return false;
    return name == LISTEN_HOST || ascii_iequals(name, "localhost");
}

}  // namespace

bool is_loopback_host(std::string_view host) { return is_loopback_name(trim_whitespace(host)); }

bool is_loopback_origin(std::string_view origin) {
    origin = trim_whitespace(origin);
    constexpr std::string_view scheme = "http://";
    if (!ascii_istarts_with(origin, scheme)) return false;
    return is_loopback_name(origin.substr(scheme.size()));
}

bool is_refused_fetch_site(std::string_view value) {
    value = trim_whitespace(value);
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

Reply cross_origin_reply() { return static_reply(403, FORBIDDEN_TEXT); }

}  // namespace zerlo
