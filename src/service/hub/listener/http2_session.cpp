#include "service/hub/listener/http2_session.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "service/hub/runtime/cancellation.h"
#include "service/hub/listener/output_buffer.h"
#include "service/hub/listener/route_work.h"
#include "service/hub/routes/route_table.h"
#include "service/hub/runtime/runtime.h"
#include "service/hub/limits.h"

namespace zerlo {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

class Session : public std::enable_shared_from_this<Session> {
public:
    explicit Session(tcp::socket socket)
        : socket_(std::move(socket)),
          strand_(asio::make_strand(socket_.get_executor())),
          exchange_([this](std::shared_ptr<Http2Stream> stream) { run_handler(std::move(stream)); }) {}

    void start(std::string received, std::chrono::steady_clock::time_point first_byte) {
        asio::dispatch(strand_, [self = shared_from_this(), received = std::move(received), first_byte] {
            if (!self->exchange_.open()) {
                self->close();
                return;
            }
            // The preface and the client's first SETTINGS must come within HEAD_TIMEOUT.
            self->timer_.expires_at(first_byte + HEAD_TIMEOUT);
            self->timer_.async_wait(asio::bind_executor(self->strand_, [self](const error_code& ec) {
                if (ec || self->exchange_.settings_received()) return;
                self->close();
            }));
            self->exchange_.receive(reinterpret_cast<const std::uint8_t*>(received.data()), received.size());
            if (self->exchange_.settings_received()) self->timer_.cancel();
            self->pump();
        });
    }

private:
    // Receive-then-send: everything the session wants to send goes out before the next read, so
    // a client that does not read stops being read.
    void pump() {
        if (closed_) return;
        if (!writing_) {
            out_.clear();
            exchange_.send(out_, H2_WRITE_BATCH);
            if (!out_.empty()) {
                writing_ = true;
                asio::async_write(
                    socket_, asio::buffer(out_),
                    asio::bind_executor(strand_, [self = shared_from_this()](const error_code& ec, std::size_t) {
                        self->writing_ = false;
                        if (ec) {
                            self->close();
                            return;
                        }
                        clear_output(self->out_, H2_OUTPUT_KEPT);
                        self->pump();
                    }));
                return;
            }
        }
        if (writing_ || reading_) return;
        if (exchange_.terminating()) {
            close();
            return;
        }
        if (exchange_.wants_read()) {
            reading_ = true;
            socket_.async_read_some(
                asio::buffer(in_),
                asio::bind_executor(strand_, [self = shared_from_this()](const error_code& ec, std::size_t n) {
                    self->reading_ = false;
                    if (ec) {
                        self->close();
                        return;
                    }
                    self->exchange_.receive(self->in_.data(), n);
                    if (self->exchange_.settings_received()) self->timer_.cancel();
                    self->pump();
                }));
        } else if (exchange_.finished()) {
            close();
        }
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        exchange_.cancel_streams();
        timer_.cancel();
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    // The handlers block: they run outside the strand, and their reply comes back to it.
    void run_handler(std::shared_ptr<Http2Stream> stream) {
        const bool blocks = stream->route.action != RouteAction::logs;
        auto job = [self = shared_from_this(), stream = std::move(stream)]() mutable {
            const CancellationScope scope(stream->cancellation);
            run_route_work(stream->route.action, stream->body, stream->route.pending, [self, stream](Reply reply) {
                asio::post(self->strand_, [self, stream, reply = std::move(reply)]() mutable {
                    if (self->closed_) return;
                    self->exchange_.complete(*stream, std::move(reply));
                    self->pump();
                });
            });
        };
        // Start and stop go to the blocking pool; logs is quick and stays on the worker.
        if (blocks) {
            run_blocking(std::move(job));
        } else {
            asio::post(socket_.get_executor(), std::move(job));
        }
    }

    tcp::socket socket_;
    asio::strand<tcp::socket::executor_type> strand_;
    asio::steady_timer timer_{strand_};
    Http2Exchange exchange_;
    std::array<std::uint8_t, READ_SIZE> in_{};
    std::string out_;
    bool reading_ = false;
    bool writing_ = false;
    bool closed_ = false;
};

}  // namespace

void start_http2_session(tcp::socket socket, std::string_view received,
                         std::chrono::steady_clock::time_point first_byte) {
    std::make_shared<Session>(std::move(socket))->start(std::string(received), first_byte);
}

}  // namespace zerlo
