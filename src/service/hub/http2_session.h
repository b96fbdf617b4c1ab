#pragma once
// HTTP/2 by prior knowledge on one connection: every stream is a request handled concurrently.
#include <boost/asio/ip/tcp.hpp>

#include <string_view>

namespace zerlo {

inline constexpr std::string_view HTTP2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves the connection; `received` holds the bytes already read, the preface first.
void start_http2_session(boost::asio::ip::tcp::socket socket, std::string_view received);

}  // namespace zerlo
