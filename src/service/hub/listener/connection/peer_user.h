#pragma once
// Who holds a connection, as eviction by share sees it: the local user that owns the client's
// end of a loopback connection. The lookup itself is per platform (listener/peer_user.h).
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "service/hub/platform/expected.h"

namespace zerlo {

// The two ends of an accepted IPv4 connection; addresses and ports in host byte order.
struct PeerEndpoints {
    std::uint32_t local_address = 0;
    std::uint16_t local_port = 0;
    std::uint32_t peer_address = 0;
    std::uint16_t peer_port = 0;
};

// A user's key: "uid:<n>" on Linux, the SID's string form on Windows. Never empty.
using PeerUser = std::string;

// The user of each connection, in order; an error (the OS code, or not found) leaves that
// connection's user unknown.
using PeerUserFinder =
    std::function<std::vector<Expected<PeerUser, std::uint32_t>>(std::span<const PeerEndpoints> connections)>;

struct PeerUserLookup {
    PeerUserFinder find;  // absent: users are never known
    // The system lists every connection to find one, at a cost that does not shrink with fewer
    // asked about: a slow lookup pauses the next ones (LOOKUP_PAUSE_FACTOR). A system that finds
    // each connection at once (Linux) is asked about every newcomer.
    bool lists_every_connection = false;
};

}  // namespace zerlo
