#include "service/hub/listener/connection/immediate_write.h"

#include <boost/asio/error.hpp>

namespace zerlo {

// Overlapped sockets: every write goes through the completion port.
void allow_immediate_writes(boost::asio::ip::tcp::socket&) {}

std::size_t write_immediately(boost::asio::ip::tcp::socket&, boost::asio::const_buffer, boost::system::error_code& ec) {
    ec = boost::asio::error::would_block;
    return 0;
}

}  // namespace zerlo
