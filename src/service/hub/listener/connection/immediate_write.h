#pragma once
// Writing a reply straight away, without a trip through Asio, where the socket allows it: only
// what the socket cannot take then waits for an asynchronous write.
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>

namespace zerlo {

// Puts a connection's socket in the mode immediate writes need.
void allow_immediate_writes(boost::asio::ip::tcp::socket& socket);

// Writes what the socket takes now; `ec` is would_block when it takes nothing without waiting.
std::size_t write_immediately(boost::asio::ip::tcp::socket& socket, boost::asio::const_buffer data,
                              boost::system::error_code& ec);

}  // namespace zerlo
