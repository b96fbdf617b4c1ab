#pragma once
// One accepted connection: finds out whether it speaks HTTP/1 or opens with the HTTP/2
// preface and hands it to the matching session. Runs on the runtime's workers.
#include <boost/asio/ip/tcp.hpp>

namespace zerlo {

void start_http_connection(boost::asio::ip::tcp::socket socket);

}  // namespace zerlo
