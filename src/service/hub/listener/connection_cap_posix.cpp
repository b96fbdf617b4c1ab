#include <sys/resource.h>

#include "service/hub/listener/connection_cap.h"

namespace zerlo {

// The soft limit is the one that makes accept fail. It is left as it is: children inherit it.
std::size_t process_connection_cap() noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return connection_cap_for({});
    return connection_cap_for(static_cast<std::uint64_t>(limit.rlim_cur));
}

}  // namespace zerlo
