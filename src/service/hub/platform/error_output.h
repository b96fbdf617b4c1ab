#pragma once
#include <string_view>

namespace zerlo {

// Writes `bytes` to the process's standard error as they are (Windows: WriteFile, so no "\r\n"
// translation), all of them unless a write fails. Failures are ignored: there is nowhere left to
// report them.
void write_error_output(std::string_view bytes) noexcept;

}  // namespace zerlo
