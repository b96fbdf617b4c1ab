#include "service/hub/server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>

#include "service/hub/http_connection.h"
#include "service/hub/server_socket.h"

namespace zerlo {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::chrono::seconds ACCEPT_ERROR_PAUSE{1};

// The accept loop. It owns its own io_context, run on the calling thread, so blocking handlers
// on the workers never hold up accepting.
class AcceptLoop {
public:
    AcceptLoop(asio::io_context& context, tcp::acceptor& acceptor, Runtime& workers)
        : acceptor_(acceptor), workers_(workers), pause_(context) {}

    void start() { accept_ready(); }

private:
    void wait_readable() {
        acceptor_.async_wait(tcp::acceptor::wait_read, [this](const boost::system::error_code& error) {
            if (!acceptor_.is_open()) return;
            if (error) {
                pause();
                return;
            }
            accept_ready();
        });
    }

    void pause() {
        pause_.expires_after(ACCEPT_ERROR_PAUSE);
        pause_.async_wait([this](const boost::system::error_code&) { accept_ready(); });
    }

    // Accepts every waiting connection, then waits for the next.
    void accept_ready() {
        for (;;) {
            AcceptResult result = accept_connection(acceptor_.native_handle());
            switch (result.status) {
                case AcceptStatus::would_block:
                    wait_readable();
                    return;
                case AcceptStatus::connection_error:
                    continue;
                case AcceptStatus::other_error:
                    pause();
                    return;
                case AcceptStatus::accepted:
                    break;
            }
            set_no_delay(result.socket.get());
            if (read_local_address(result.socket.get()) != 0) {
                result.socket.reset();
                boost::system::error_code ignored;
                acceptor_.close(ignored);
                return;
            }
            asio::io_context& worker = workers_.next_worker();
            tcp::socket connection(worker);
            boost::system::error_code error;
            connection.assign(tcp::v4(), result.socket.get(), error);
            if (error) continue;  // `result.socket` still owns it and closes it
            result.socket.release();
            // The connection lives on its worker's thread from its first operation on.
            asio::post(worker, [connection = std::move(connection)]() mutable {
                start_http_connection(std::move(connection));
            });
        }
    }

    tcp::acceptor& acceptor_;
    Runtime& workers_;
    asio::steady_timer pause_;
};

}  // namespace

void serve_control_api(Runtime& runtime) {
    asio::io_context context(1);
    auto listener = open_listener();
    if (!listener) exit_listener_failure(listener.error());

    // Assigned, not opened by Asio: its own open path would set SO_REUSEADDR.
    tcp::acceptor acceptor(context);
    boost::system::error_code error;
    acceptor.assign(tcp::v4(), listener->get(), error);
    if (error) exit_listener_failure(static_cast<std::uint32_t>(error.value()));
    listener->release();
    if (std::uint32_t code = read_local_address(acceptor.native_handle()); code != 0) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        exit_listener_failure(code);
    }

    AcceptLoop loop(context, acceptor, runtime);
    loop.start();
    context.run();
}

}  // namespace zerlo
