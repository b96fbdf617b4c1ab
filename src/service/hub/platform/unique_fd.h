/*
 * Fits file descriptors to UniqueResource, so that a UniqueFd closes its descriptor when reset or
 * destroyed.
 */
#pragma once
// Owner of one POSIX file descriptor.
#ifndef _WIN32
#include <unistd.h>

#include "service/hub/platform/unique_resource.h"

namespace zerlo {

struct FdTraits {
    using value_type = int;
    static constexpr value_type empty() noexcept { return -1; }
    // 0 is a real descriptor, so only negative values mean none.
    static bool valid(value_type fd) noexcept { return fd >= 0; }
    static void close(value_type fd) noexcept { ::close(fd); }
};

using UniqueFd = UniqueResource<FdTraits>;

}  // namespace zerlo
#endif
