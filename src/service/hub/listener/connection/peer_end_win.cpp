#include "service/hub/listener/connection/peer_end.h"

namespace zerlo {

// Winsock tells a client's end only to a read that reaches it.
std::optional<PeerEnd> peer_end(boost::asio::ip::tcp::socket&) noexcept { return std::nullopt; }

}  // namespace zerlo
