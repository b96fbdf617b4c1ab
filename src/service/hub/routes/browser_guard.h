#pragma once
// Request headers that only browsers send. A session feeds every Host (HTTP/2: :authority),
// Origin and Sec-Fetch-Site value it receives; one unacceptable value refuses the request.
#include <string_view>

#include "service/hub/routes/reply.h"

namespace zerlo {

inline constexpr std::string_view FORBIDDEN_TEXT = "Forbidden: cross-origin requests are not allowed";

bool is_loopback_host(std::string_view host);
bool is_loopback_origin(std::string_view origin);
bool is_refused_fetch_site(std::string_view value);

struct BrowserGuard {
    bool refused = false;
    // Field names are compared without regard to case; other fields are ignored.
    void field(std::string_view name, std::string_view value) noexcept;
};

// The reply to a request the guard refused, whatever its method and target.
Reply cross_origin_reply();

}  // namespace zerlo
