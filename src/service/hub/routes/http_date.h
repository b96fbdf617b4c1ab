#pragma once
#include <cstddef>
#include <string_view>

namespace zerlo {

inline constexpr std::size_t HTTP_DATE_LENGTH = 29;

// The current time as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), formatted at most once
// per second per thread. The view stays valid until the calling thread asks again.
std::string_view http_date_now() noexcept;

}  // namespace zerlo
