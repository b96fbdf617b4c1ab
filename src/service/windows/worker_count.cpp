/*
 * Counts the logical processors of the current processor group, as GetSystemInfo does.
 */
#include "service/windows/worker_count.h"

#include <windows.h>

#include <algorithm>

namespace zerlo {

std::size_t worker_count() {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return std::max<std::size_t>(1, info.dwNumberOfProcessors);
}

}  // namespace zerlo
