#pragma once
// Request headers that only browsers send. A session feeds every Host (HTTP/2: :authority),
// Origin and Sec-Fetch-Site value it receives; one unacceptable value refuses the request.
#include <string_view>

#include "service/hub/routes/reply.h"

namespace zerlo {

inline constexpr std::string_view FORBIDDEN_TEXT = "Forbidden: cross-origin requests are not allowed";

bool is_loopback_host(std::string_view host);
// Whether `origin` is the service's own: http, one of the host names the Host check accepts,
// and the listening port, given explicitly (without it the origin's port is 80: another origin).
bool is_own_origin(std::string_view origin);
// Whether a Sec-Fetch-Site value lets the request through: one `same-origin` or `none`, nothing
// else (a list is never sent by a browser).
bool is_allowed_fetch_site(std::string_view value);

struct BrowserGuard {
    bool refused = false;
    // Field names are compared without regard to case; other fields are ignored. Origin and
    // Sec-Fetch-Site hold one value: a second field of either (a list in disguise) refuses too.
    void field(std::string_view name, std::string_view value) noexcept;

private:
    bool origin_seen_ = false;
    bool fetch_site_seen_ = false;
};

// The reply to a request the guard refused, whatever its method and target.
Reply cross_origin_reply();

}  // namespace zerlo
