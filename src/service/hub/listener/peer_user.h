#pragma once
// The local user behind a loopback connection, as the system tells it: Linux names the owner of
// the client's socket (sock_diag), Windows the process owning the client's TCP endpoint and the
// user of its token. One implementation per OS; errors are values, nothing throws.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "service/hub/listener/connection/peer_user.h"
#include "service/hub/listener/server_socket.h"
#include "service/hub/platform/expected.h"
#include "service/hub/runtime/cancellation.h"

namespace zerlo {

// Both ends of an accepted socket (getsockname, getpeername); the error is the OS code.
Expected<PeerEndpoints, std::uint32_t> read_endpoints(NativeSocket socket) noexcept;

// The user of each connection's client, in order (a PeerUserFinder). A client gone, or an end
// that is not on this machine, is an error: its user stays unknown.
std::vector<Expected<PeerUser, std::uint32_t>> find_peer_users(std::span<const PeerEndpoints> connections);

// The process and user owning the client's end of one connection. Linux names no process.
struct PeerOwner {
    std::optional<std::uint32_t> process;
    PeerUser user;
};
Expected<PeerOwner, std::uint32_t> find_peer_owner(const PeerEndpoints& connection);

// Who is behind a connection, in words for an administrator's report: the client's end, and its
// process and user where the system names them ("127.0.0.1:50123 (process 42, user S-1-5-...)").
std::string describe_peer(const PeerEndpoints& connection);

// Tells `request` who sent it over the connection of `socket`, its ends read now (the socket may
// be gone by the time it is asked): its description and its user ("" when the system does not
// say), each looked up when asked. Nothing when the ends cannot be read.
void tell_request_client(Cancellation& request, NativeSocket socket);

// How the service asks: on Linux through one sock_diag socket opened now and kept, each
// connection found at once; Windows lists every connection to find one.
PeerUserLookup peer_user_lookup();

}  // namespace zerlo
