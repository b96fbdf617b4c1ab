/*
 * Appends the number to the system's message, so code 5 ends in "(os error 5)".
 */
#include "service/hub/platform/os_error.h"

namespace zerlo {

std::string os_error_text(std::uint32_t code) {
    return system_message(code) + " (os error " + std::to_string(code) + ")";
}

}  // namespace zerlo
