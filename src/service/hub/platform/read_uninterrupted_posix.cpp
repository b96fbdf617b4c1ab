/*
 * Retries a read only after EINTR; short reads and other errors go straight back to the caller.
 */
#include "service/hub/platform/read_uninterrupted.h"

#include <cerrno>

#include <unistd.h>

namespace zerlo {

std::ptrdiff_t read_uninterrupted(int fd, void* buffer, std::size_t size) noexcept {
    for (;;) {
        const ssize_t got = ::read(fd, buffer, size);
        if (got >= 0 || errno != EINTR) return got;
    }
}

}  // namespace zerlo
