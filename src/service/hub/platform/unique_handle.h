#pragma once
// Owner of a Windows HANDLE, declared without <windows.h> so that portable headers can hold
// handles; CloseHandle lives in unique_handle_win.cpp.
#ifdef _WIN32
#include "service/hub/platform/unique_resource.h"

namespace zerlo {

struct HandleTraits {
    using value_type = void*;
    static constexpr value_type empty() noexcept { return nullptr; }
    // Null and INVALID_HANDLE_VALUE both mean "no handle".
    static bool valid(value_type handle) noexcept {
        return handle != nullptr && handle != reinterpret_cast<void*>(static_cast<long long>(-1));
    }
    static void close(value_type handle) noexcept;
};

using UniqueHandle = UniqueResource<HandleTraits>;

}  // namespace zerlo
#endif
