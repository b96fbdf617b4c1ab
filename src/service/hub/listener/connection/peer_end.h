#pragma once
// Whether a client has ended its side of a connection while the service is not reading it (a
// connection waiting for memory), without reading what it sent before: a body that can no longer
// be finished is then not read at all.
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <optional>

namespace zerlo {

struct PeerEnd {
    bool reset = false;      // nothing more can be read or written
    std::size_t unread = 0;  // otherwise: the bytes the socket still holds, all the client will send
};

// nullopt while the client may still send, and where the system cannot tell without reading
// (Windows: a connection waiting for memory learns of the end when it reads, as before).
std::optional<PeerEnd> peer_end(boost::asio::ip::tcp::socket& socket) noexcept;

}  // namespace zerlo
