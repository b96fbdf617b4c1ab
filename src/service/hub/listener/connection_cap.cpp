#include "service/hub/listener/connection_cap.h"

#include <algorithm>

#include "service/hub/limits.h"

namespace zerlo {

std::size_t connection_cap_for(std::optional<std::uint64_t> descriptor_limit) noexcept {
    if (!descriptor_limit) return CONNECTION_CAP_MAX;
    const std::uint64_t limit = *descriptor_limit;
    // Files being hashed hold descriptors of their own beside the reserve.
    const std::uint64_t reserve =
        std::max<std::uint64_t>(DESCRIPTOR_RESERVE_MIN, limit / DESCRIPTOR_RESERVE_FRACTION) + HASH_OPEN_JOBS;
    const std::uint64_t cap = limit > 2 * reserve ? limit - reserve : limit / 2;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(cap, 1, CONNECTION_CAP_MAX));
}

}  // namespace zerlo
