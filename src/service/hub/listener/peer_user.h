#pragma once
// The local user behind a loopback connection, as the system tells it: Linux names the owner of
// the client's socket (sock_diag), Windows the process owning the client's TCP endpoint and the
// user of its token. One implementation per OS; errors are values, nothing throws.
#include <cstdint>
#include <span>
#include <vector>

#include "service/hub/listener/connection/peer_user.h"
#include "service/hub/listener/server_socket.h"
#include "service/hub/platform/expected.h"

namespace zerlo {

// Both ends of an accepted socket (getsockname, getpeername); the error is the OS code.
Expected<PeerEndpoints, std::uint32_t> read_endpoints(NativeSocket socket) noexcept;

// The user of each connection's client, in order (a PeerUserFinder). A client gone, or an end
// that is not on this machine, is an error: its user stays unknown.
std::vector<Expected<PeerUser, std::uint32_t>> find_peer_users(std::span<const PeerEndpoints> connections);

// How the service asks: on Linux through one sock_diag socket opened now and kept, each
// connection found at once; Windows lists every connection to find one.
PeerUserLookup peer_user_lookup();

}  // namespace zerlo
