#pragma once
// HTTP/2 by prior knowledge on one connection: every stream is a request handled concurrently.
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string_view>

#include "service/hub/listener/connection_registry.h"
#include "service/hub/listener/http2_exchange.h"

namespace zerlo {

// Serves the connection; `received` holds the bytes already read, the preface first, whose first
// byte came at `first_byte`. `ticket` is its place in the server's registry.
void start_http2_session(boost::asio::ip::tcp::socket socket, std::string_view received,
                         std::chrono::steady_clock::time_point first_byte, ConnectionTicket ticket);

}  // namespace zerlo
