#include <winsock2.h>

#include "service/hub/runtime/cancellation.h"

namespace zerlo {

bool client_gone(std::intptr_t socket) noexcept {
    const auto handle = static_cast<SOCKET>(socket);
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(handle, &readable);
    timeval now{0, 0};
    if (select(0, &readable, nullptr, nullptr, &now) <= 0) return false;
    // Readable: either more requests (still there) or the end of the stream (gone).
    char byte;
    const int got = recv(handle, &byte, 1, MSG_PEEK);
    return got == 0 || (got == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK);
}

}  // namespace zerlo
