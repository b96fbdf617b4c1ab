#pragma once
#include <cstdint>
#include <string>

namespace zerlo {

// The system's message for an error code (Windows: FormatMessageW from the system table, default
// language, inserts ignored, trailing white space removed; POSIX: strerror), as UTF-8.
std::string system_message(std::uint32_t code);

// "<system message> (os error <code>)": how every operating-system failure is shown to clients.
std::string os_error_text(std::uint32_t code);

// The calling thread's last error code (GetLastError / errno).
std::uint32_t last_os_error();

}  // namespace zerlo
