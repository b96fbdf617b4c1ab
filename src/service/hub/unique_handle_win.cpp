/*
 * Closes the old handle unless valid() rules it out, then stores the new one.
 */
#include "service/hub/unique_handle.h"

#include <windows.h>

namespace zerlo {

void UniqueHandle::reset(void* handle) noexcept {
    if (valid()) CloseHandle(handle_);
    handle_ = handle;
}

}  // namespace zerlo
