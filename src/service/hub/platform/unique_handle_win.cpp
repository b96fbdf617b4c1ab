/*
 * Closes an owned handle; UniqueResource calls this only for valid ones.
 */
#include "service/hub/platform/unique_handle.h"

#include <windows.h>

namespace zerlo {

void HandleTraits::close(void* handle) noexcept { CloseHandle(handle); }

}  // namespace zerlo
