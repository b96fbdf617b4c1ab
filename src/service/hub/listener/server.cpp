#include "service/hub/listener/server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <thread>

#include "service/hub/listener/connection_cap.h"
#include "service/hub/listener/connection/connection_registry.h"
#include "service/hub/listener/http_connection.h"
#include "service/hub/listener/peer_user.h"
#include "service/hub/listener/server_socket.h"
#include "service/hub/limits.h"

namespace zerlo {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Hands an accepted connection to the next worker; a socket Asio refuses is closed. Its ends are
// kept for eviction by share.
void hand_over(UniqueSocket accepted, const PeerEndpoints& ends, Runtime& runtime, ConnectionRegistry& registry) {
    asio::io_context& worker = runtime.next_worker();
    tcp::socket connection(worker);
    boost::system::error_code error;
    connection.assign(tcp::v4(), accepted.get(), error);
    if (error) return;  // `accepted` still owns it and closes it
    accepted.release();
    // At the cap, another connection is closed for this one.
    ConnectionTicket ticket = registry.admit(ends);
    if (ticket.held_back()) {
        // Its user keeps resetting work: served later, on its worker, the accept loop going on.
        auto timer = std::make_shared<asio::steady_timer>(worker, CALMED_USER_DELAY);
        timer->async_wait([timer, connection = std::move(connection),
                           ticket = std::move(ticket)](const boost::system::error_code&) mutable {
            start_http_connection(std::move(connection), std::move(ticket));
        });
        return;
    }
    // The connection lives on its worker's thread from its first operation on.
    asio::post(worker, [connection = std::move(connection), ticket = std::move(ticket)]() mutable {
        start_http_connection(std::move(connection), std::move(ticket));
    });
}

}  // namespace

// The accept loop runs on the calling thread, apart from the workers, so blocking handlers never
// hold up accepting. It waits for the listening socket itself rather than through Asio: Asio's
// Windows completion-port backend has no readiness wait for a listening socket. It never ends:
// what goes wrong with one accepted socket closes that socket only.
void serve_control_api(Runtime& runtime) {
    auto listener = open_listener();
    if (!listener) exit_listener_failure(listener.error());
    if (std::uint32_t code = read_local_address(listener->get()); code != 0) exit_listener_failure(code);
    ConnectionRegistry registry(process_connection_cap(), peer_user_lookup());

    for (;;) {
        // Room in the descriptor table first: what the workers have still to close.
        while (!registry.wait_for_closes(CONNECTIONS_CLOSING_MAX, EVICTION_RETRY_PAUSE)) {}
        AcceptResult result = accept_connection(listener->get());
        switch (result.status) {
            case AcceptStatus::would_block:
                if (!wait_until_readable(listener->get())) std::this_thread::sleep_for(ACCEPT_ERROR_PAUSE);
                continue;
            case AcceptStatus::connection_error: continue;
            case AcceptStatus::out_of_descriptors:
                // Something besides connections took the reserve: one connection makes room.
                if (registry.evict_one()) {
                    std::this_thread::sleep_for(EVICTION_RETRY_PAUSE);
                    continue;
                }
                [[fallthrough]];
            case AcceptStatus::other_error:
                // Connections wait in the backlog meanwhile.
                std::this_thread::sleep_for(ACCEPT_ERROR_PAUSE);
                continue;
            case AcceptStatus::accepted: break;
        }
        set_no_delay(result.socket.get());
        limit_send_buffer(result.socket.get());
        // A client already gone leaves ends that cannot be read: its socket is closed here.
        const auto ends = read_endpoints(result.socket.get());
        if (!ends) continue;
        hand_over(std::move(result.socket), *ends, runtime, registry);
    }
}

}  // namespace zerlo
