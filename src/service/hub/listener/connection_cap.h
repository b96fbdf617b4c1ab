#pragma once
// How many connections may be open at once: below the process's descriptor limit where there is
// one, so that accept never fails for want of descriptors; CONNECTION_CAP_MAX otherwise.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace zerlo {

// The cap for a process allowed `descriptor_limit` descriptors (none: no such limit): the limit
// less its reserve (DESCRIPTOR_RESERVE_MIN, or a DESCRIPTOR_RESERVE_FRACTION of it), at most
// CONNECTION_CAP_MAX; a limit too small for the reserve leaves half of it to connections.
std::size_t connection_cap_for(std::optional<std::uint64_t> descriptor_limit) noexcept;

// The cap for this process, read from the system when called (RLIMIT_NOFILE on Linux).
std::size_t process_connection_cap() noexcept;

}  // namespace zerlo
