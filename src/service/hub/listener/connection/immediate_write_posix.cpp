/*
 * Puts the socket in non-blocking mode, so that a plain write_some takes what fits now and reports
 * would_block instead of waiting.
 */
#include "service/hub/listener/connection/immediate_write.h"

namespace zerlo {

void allow_immediate_writes(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.non_blocking(true, ignored);
}

std::size_t write_immediately(boost::asio::ip::tcp::socket& socket, boost::asio::const_buffer data,
                              boost::system::error_code& ec) {
    return socket.write_some(data, ec);
}

}  // namespace zerlo
