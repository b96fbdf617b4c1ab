#include <cerrno>
#include <cstring>

#include "service/hub/platform/os_error.h"

namespace zerlo {

std::string system_message(std::uint32_t code) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not live in the buffer.
    const char* text = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
    return text;
}

std::uint32_t last_os_error() { return static_cast<std::uint32_t>(errno); }

}  // namespace zerlo
