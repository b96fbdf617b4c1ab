#include "service/hub/listener/connection_cap.h"

namespace zerlo {

// Sockets are bounded by memory only, not by a per-process count.
std::size_t process_connection_cap() noexcept { return connection_cap_for({}); }

}  // namespace zerlo
