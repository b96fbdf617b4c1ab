#pragma once
// The path an open handle leads to now (per-platform files only).
#include <cstdint>
#include <string>

#include "service/hub/platform/expected.h"
#include "service/hub/platform/unique_handle.h"

namespace zerlo {

// The handle's path with every junction and link resolved, in the "\\?\" form that Windows takes
// verbatim (no trailing dot or space stripped, no length limit); the error is the system's code.
Expected<std::wstring, std::uint32_t> final_path(const UniqueHandle& handle);

// A final path as people write it: "C:\dir" for "\\?\C:\dir", "\\server\share" for
// "\\?\UNC\server\share"; anything else unchanged.
std::wstring displayed_path(const std::wstring& final);

}  // namespace zerlo
