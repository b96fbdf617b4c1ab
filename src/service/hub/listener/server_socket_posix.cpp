#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "service/hub/platform/os_error.h"
#include "service/hub/listener/server_socket.h"
#include "service/hub/limits.h"

namespace zerlo {

void SocketTraits::close(NativeSocket socket) noexcept { ::close(socket); }

Expected<UniqueSocket, std::uint32_t> open_listener() {
    // Close-on-exec from birth: a child may be spawned by another thread at any moment.
    UniqueSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.valid()) return Unexpected{last_os_error()};
    sockaddr_in address{};
    // Lets a restart bind while connections of the previous run linger in TIME_WAIT; on Linux it
    // never allows taking a port that is being listened on.
    const int reuse = 1;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0)
        return Unexpected{last_os_error()};
    address.sin_family = AF_INET;
    address.sin_port = htons(LISTEN_PORT);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return Unexpected{last_os_error()};
    }
    // A larger backlog than the system takes is cut to its largest (net.core.somaxconn on Linux).
    if (::listen(socket.get(), LISTEN_BACKLOG) != 0) return Unexpected{last_os_error()};
    return socket;
}

AcceptResult accept_connection(NativeSocket listener) noexcept {
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) return {AcceptStatus::accepted, UniqueSocket(fd)};
        switch (errno) {
            case EINTR: continue;
            case EAGAIN:
#if EWOULDBLOCK != EAGAIN
            case EWOULDBLOCK:
#endif
                return {AcceptStatus::would_block, {}};
            case ECONNREFUSED:
            case ECONNABORTED:
            case ECONNRESET: return {AcceptStatus::connection_error, {}};
            case EMFILE:
            case ENFILE:
            case ENOBUFS:
            case ENOMEM: return {AcceptStatus::out_of_descriptors, {}};
            default: return {AcceptStatus::other_error, {}};
        }
    }
}

bool wait_until_readable(NativeSocket listener) noexcept {
    pollfd entry{listener, POLLIN, 0};
    for (;;) {
        if (::poll(&entry, 1, -1) >= 0) return true;
        if (errno != EINTR) return false;
    }
}

void set_no_delay(NativeSocket socket) noexcept {
    int one = 1;
    (void)::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void limit_send_buffer(NativeSocket socket) noexcept {
    const int size = SOCKET_SEND_BUFFER;
    (void)::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

std::uint32_t read_local_address(NativeSocket socket) noexcept {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0) return 0;
    return last_os_error();
}

}  // namespace zerlo
