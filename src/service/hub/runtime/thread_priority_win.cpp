#include <windows.h>

#include "service/hub/runtime/thread_priority.h"

namespace zerlo {

void lower_thread_priority() noexcept { ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL); }

}  // namespace zerlo
