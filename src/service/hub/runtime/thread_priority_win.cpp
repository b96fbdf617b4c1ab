/*
 * Moves the calling thread between two Windows priority levels, below normal and normal.
 */
#include <windows.h>

#include "service/hub/runtime/thread_priority.h"

namespace zerlo {

void set_thread_priority_lowered(bool lowered) noexcept {
    ::SetThreadPriority(::GetCurrentThread(), lowered ? THREAD_PRIORITY_BELOW_NORMAL : THREAD_PRIORITY_NORMAL);
}

}  // namespace zerlo
