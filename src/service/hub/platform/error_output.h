#pragma once
#include <string_view>

namespace zerlo {

// Writes `bytes` to the process's standard error as they are (Windows: WriteFile, so no "\r\n"
// translation), all of them unless a write fails. Failures are ignored: there is nowhere left to
// report them.
void write_error_output(std::string_view bytes) noexcept;

#ifdef _WIN32
// A second destination for these lines, for a process whose standard error nobody reads (a
// service): called with the bytes before they are written. nullptr, the default, adds none.
using ErrorMirror = void (*)(std::string_view bytes) noexcept;
void set_error_mirror(ErrorMirror mirror) noexcept;
#endif

}  // namespace zerlo
