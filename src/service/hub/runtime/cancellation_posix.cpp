#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "service/hub/runtime/cancellation.h"

namespace zerlo {

bool client_gone(std::intptr_t socket) noexcept {
    pollfd watched{static_cast<int>(socket), POLLIN | POLLRDHUP, 0};
    if (::poll(&watched, 1, 0) <= 0) return false;
    if ((watched.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return true;
    // Readable: either more requests (still there) or the end of the stream (gone).
    char byte;
    const ssize_t got = ::recv(static_cast<int>(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace zerlo
