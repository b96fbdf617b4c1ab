#pragma once
// HTTP/1.0 and HTTP/1.1 on one connection: persistent, pipelined requests answered in order.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "service/hub/http1_exchange.h"

namespace zerlo {

// Serves the connection; `received` holds bytes already read from it.
void start_http1_session(boost::asio::ip::tcp::socket socket, boost::beast::flat_buffer received);

}  // namespace zerlo
