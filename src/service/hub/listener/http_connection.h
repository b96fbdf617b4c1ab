#pragma once
// One accepted connection: finds out whether it speaks HTTP/1 or opens with the HTTP/2
// preface and hands it to the matching session, with the connection object they share. Runs on
// the runtime's workers. Until its first byte the connection is idle (IDLE_TIMEOUT); from it, its
// head has HEAD_TIMEOUT.
#include <boost/asio/ip/tcp.hpp>

#include "service/hub/listener/connection/connection_registry.h"

namespace zerlo {

// `ticket`: the connection's place in the server's registry, handed on to its session.
void start_http_connection(boost::asio::ip::tcp::socket socket, ConnectionTicket ticket);

}  // namespace zerlo
