#pragma once
// HTTP/1.0 and HTTP/1.1 on one connection: persistent, pipelined requests answered in order.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "service/hub/listener/http1_exchange.h"
#include "service/hub/listener/connection_registry.h"

namespace zerlo {

// Serves the connection; `received` holds bytes already read from it, the first of them at
// `first_byte`. `ticket` is its place in the server's registry.
void start_http1_session(boost::asio::ip::tcp::socket socket, boost::beast::flat_buffer received,
                         std::chrono::steady_clock::time_point first_byte, ConnectionTicket ticket);

}  // namespace zerlo
