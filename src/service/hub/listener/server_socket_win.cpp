/*
 * Opens the listening socket through Winsock and accepts connections from it. open_listener also
 * starts Winsock, so it has to succeed before the other calls can work. It leaves the listener
 * non-blocking: accept_connection reports would_block when no connection is waiting, and
 * wait_until_readable then blocks until one is.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdlib>
#include <string>

#include "service/hub/platform/os_error.h"
#include "service/hub/listener/server_socket.h"
#include "service/hub/limits.h"

namespace zerlo {
namespace {

// Winsock keeps one error code per thread, so this is read right after the failing call, before
// another socket call can replace it.
std::uint32_t last_socket_error() noexcept { return static_cast<std::uint32_t>(WSAGetLastError()); }

}  // namespace

void SocketTraits::close(NativeSocket socket) noexcept { ::closesocket(static_cast<SOCKET>(socket)); }

Expected<UniqueSocket, std::uint32_t> open_listener() {
    // Once per process; later calls only count up.
    static const int startup = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    // WSAStartup returns its error code directly, as WSAGetLastError cannot be relied on before
    // Winsock is up. The static keeps the result, so a failed start also fails later calls.
    if (startup != 0) return Unexpected{static_cast<std::uint32_t>(startup)};

    UniqueSocket socket(static_cast<NativeSocket>(
        WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)));
    // From here on an early return closes the socket through its owner. The error code is stored
    // in the return value first, so closing cannot change what is reported.
    if (!socket.valid()) return Unexpected{last_socket_error()};
    const auto handle = static_cast<SOCKET>(socket.get());
    // No other program may bind this address and port while the service holds it, not even with
    // SO_REUSEADDR: requests for the service could otherwise reach an impostor.
    BOOL exclusive = TRUE;
    if (::setsockopt(handle, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                     sizeof exclusive) != 0)
        return Unexpected{last_socket_error()};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(LISTEN_PORT);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return Unexpected{last_socket_error()};
    }
    if (::listen(handle, LISTEN_BACKLOG_WINDOWS) != 0) return Unexpected{last_socket_error()};
    // Without this, accept would block on an empty backlog and would_block would never be
    // reported.
    u_long non_blocking = 1;
    if (::ioctlsocket(handle, FIONBIO, &non_blocking) != 0) return Unexpected{last_socket_error()};
    return socket;
}

// Makes one attempt and sorts its outcome. An accepted socket takes over the listener's
// non-blocking mode, which is why the mode is set again below.
AcceptResult accept_connection(NativeSocket listener) noexcept {
    SOCKET accepted = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
    if (accepted != INVALID_SOCKET) {
        // Launches pass an explicit handle list; this only keeps stray inheritance out.
        SetHandleInformation(reinterpret_cast<HANDLE>(accepted), HANDLE_FLAG_INHERIT, 0);
        // Back to blocking mode, like Asio's own sockets: Asio drives it with overlapped I/O.
        u_long blocking = 0;
        ::ioctlsocket(accepted, FIONBIO, &blocking);
        return {AcceptStatus::accepted, UniqueSocket(static_cast<NativeSocket>(accepted))};
    }
    switch (WSAGetLastError()) {
        case WSAEWOULDBLOCK: return {AcceptStatus::would_block, {}};
        case WSAECONNREFUSED:
        case WSAECONNABORTED:
        case WSAECONNRESET: return {AcceptStatus::connection_error, {}};
        case WSAEMFILE:
        case WSAENOBUFS: return {AcceptStatus::out_of_descriptors, {}};
        default: return {AcceptStatus::other_error, {}};
    }
}

bool wait_until_readable(NativeSocket listener) noexcept {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(static_cast<SOCKET>(listener), &readable);
    // Winsock ignores the first argument, and the null timeout waits without limit. With a single
    // socket in the set, a result other than SOCKET_ERROR means that socket is ready.
    return ::select(0, &readable, nullptr, nullptr, nullptr) != SOCKET_ERROR;
}

void set_no_delay(NativeSocket socket) noexcept {
    BOOL one = TRUE;
    (void)::setsockopt(static_cast<SOCKET>(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                       sizeof one);
}

void limit_send_buffer(NativeSocket socket) noexcept {
    const int size = SOCKET_SEND_BUFFER;
    (void)::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size),
                       sizeof size);
}

std::uint32_t read_local_address(NativeSocket socket) noexcept {
    sockaddr_storage address{};
    // Passed as the buffer's capacity; getsockname overwrites it with the size of the address.
    int length = sizeof address;
    if (::getsockname(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&address), &length) == 0) return 0;
    return last_socket_error();
}

}  // namespace zerlo
