#pragma once
// HTTP/1.0 and HTTP/1.1 on one connection: persistent, pipelined requests answered in order.
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <memory>

#include "service/hub/listener/connection/connection.h"
#include "service/hub/listener/http1/http1_exchange.h"

namespace zerlo {

// Serves the connection; `received` holds bytes already read from it, the first of them at
// `first_byte`.
void start_http1_session(std::unique_ptr<Connection> connection, boost::beast::flat_buffer received,
                         std::chrono::steady_clock::time_point first_byte);

}  // namespace zerlo
