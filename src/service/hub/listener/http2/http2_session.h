#pragma once
// HTTP/2 by prior knowledge on one connection: every stream is a request handled concurrently.
#include <chrono>
#include <memory>
#include <string_view>

#include "service/hub/listener/connection/connection.h"
#include "service/hub/listener/http2/http2_exchange.h"

namespace zerlo {

// Serves the connection; `received` holds the bytes already read, the preface first, whose first
// byte came at `first_byte`.
void start_http2_session(std::unique_ptr<Connection> connection, std::string_view received,
                         std::chrono::steady_clock::time_point first_byte);

}  // namespace zerlo
