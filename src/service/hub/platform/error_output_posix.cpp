/*
 * Writes a whole view to standard error, going on after partial writes and signals.
 */
#include "service/hub/platform/error_output.h"

#include <cerrno>

#include <unistd.h>

namespace zerlo {

void write_error_output(std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        // If 10 of 25 bytes went out, the next round writes the remaining 15.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace zerlo
