#pragma once
// The operating-system side of the listener: socket creation with the exact options, the
// non-blocking accept and the per-connection options. One implementation per OS.
#include <cstdint>
#include <string>

#include "service/hub/platform/expected.h"
#include "service/hub/platform/unique_resource.h"

namespace zerlo {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;  // SOCKET
inline constexpr NativeSocket NO_SOCKET = ~std::uintptr_t{0};
#else
using NativeSocket = int;
inline constexpr NativeSocket NO_SOCKET = -1;
#endif

struct SocketTraits {
    using value_type = NativeSocket;
    static constexpr value_type empty() noexcept { return NO_SOCKET; }
    static bool valid(value_type socket) noexcept { return socket != NO_SOCKET; }
    static void close(value_type socket) noexcept;  // closesocket / close
};

// Owner of one socket until it is handed to Asio.
using UniqueSocket = UniqueResource<SocketTraits>;

// An IPv4 stream socket, not inheritable, bound to LISTEN_ADDR, listening with LISTEN_BACKLOG
// (LISTEN_BACKLOG_WINDOWS on Windows), non-blocking. The error is the OS code.
Expected<UniqueSocket, std::uint32_t> open_listener();

// "error binding to 127.0.0.1:47890: error creating server listener: <system text>" and a LF.
std::string listener_failure_line(std::uint32_t code);

// Writes listener_failure_line to standard error and ends the process at once with exit code 3.
[[noreturn]] void exit_listener_failure(std::uint32_t code);

// out_of_descriptors: the process (or the system) has no descriptor or socket buffer left for
// the connection; closing one of ours may make room.
enum class AcceptStatus { accepted, would_block, connection_error, out_of_descriptors, other_error };

struct AcceptResult {
    AcceptStatus status = AcceptStatus::would_block;
    UniqueSocket socket;  // accepted: not inheritable
};

AcceptResult accept_connection(NativeSocket listener) noexcept;

// Blocks until the listening socket is readable (a connection waits); false if the wait failed.
bool wait_until_readable(NativeSocket listener) noexcept;

// TCP_NODELAY = 1; a failure is ignored.
void set_no_delay(NativeSocket socket) noexcept;

// SO_SNDBUF = SOCKET_SEND_BUFFER; a failure is ignored (the system's own sizing then applies).
void limit_send_buffer(NativeSocket socket) noexcept;

// Reads the socket's local address (getsockname): 0, or the OS error code.
std::uint32_t read_local_address(NativeSocket socket) noexcept;

}  // namespace zerlo
