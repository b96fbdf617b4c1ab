/*
 * Drives one HTTP/2 connection over a TCP socket: bytes read go into the exchange, frames it
 * queues are written out, and route work runs elsewhere and posts its reply back. pump() is the
 * hub; the start, each finished read or write, a handler's reply and new room in the budget all
 * lead to it, and it picks the next operation. The session's flags are touched on the strand, so
 * they need no lock. Pending handlers hold shared pointers to the session and so keep it alive
 * until close() ends its operations.
 */
#include "service/hub/listener/http2_session.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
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
#include "service/hub/listener/connection_deadline.h"
#include "service/hub/listener/memory_budget.h"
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
    // The strand is built from the socket member, and the deadline from the strand, so the three
    // must stay declared in this order. The exchange's callback may hold a plain this because the
    // exchange is itself a member.
    Session(tcp::socket socket, ConnectionTicket ticket)
        : socket_(std::move(socket)),
          strand_(asio::make_strand(socket_.get_executor())),
          deadline_(strand_),
          ticket_(std::move(ticket)),
          exchange_([this](std::shared_ptr<Http2Stream> stream) { run_handler(std::move(stream)); }, client_memory(),
                    client_logs_reply) {}

    void start(std::string received, std::chrono::steady_clock::time_point first_byte) {
        asio::dispatch(strand_, [self = shared_from_this(), received = std::move(received), first_byte] {
            // The deadline and the ticket belong to the session, so their callbacks hold weak
            // pointers: a strong one stored there would keep the session alive through its own
            // members.
            const std::weak_ptr<Session> weak = self;
            self->deadline_.bind(weak, [weak] {
                if (auto session = weak.lock()) session->close();
            });
            self->ticket_.set_closer([weak] {
                // Posted, so that close() runs on the strand whichever thread calls the closer,
                // and never inside that call.
                if (auto session = weak.lock()) asio::post(session->strand_, [session] { session->close(); });
            });
            if (!self->exchange_.open()) {
                self->close();
                return;
            }
            self->preface_due_ = first_byte + HEAD_TIMEOUT;
            // These bytes have already left the socket and no read will return them again, so they
            // must reach the exchange before the first pump.
            self->exchange_.receive(reinterpret_cast<const std::uint8_t*>(received.data()), received.size());
            self->pump();
        });
    }

private:
    // Receive-then-send: everything the session wants to send goes out before the next read, so
    // a client that does not read stops being read.
    void pump() {
        if (closed_) return;
        watch_memory();
        watch();
        // The pending write refers to out_ without copying it, so out_ must not be cleared or
        // refilled until its handler runs. That handler pumps again, so a long reply leaves batch
        // by batch.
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
        // Both can be pending at once: a handler's reply may start a write while a read waits.
        // Whichever finishes later pumps again.
        if (writing_ || reading_) return;
        if (exchange_.terminating()) {
            close();
            return;
        }
        if (exchange_.reading_paused()) return;  // until the budget has room
        if (exchange_.wants_read()) {
            reading_ = true;
            socket_.async_read_some(
                asio::buffer(in_),
                asio::bind_executor(strand_, [self = shared_from_this()](const error_code& ec, std::size_t n) {
                    self->reading_ = false;
                    // The client closing its side also arrives here as an error, so it ends the
                    // session even while handlers run.
                    if (ec) {
                        self->close();
                        return;
                    }
                    self->exchange_.receive(self->in_.data(), n);
                    self->pump();
                }));
        } else if (exchange_.finished()) {
            close();
        }
    }

    // The preface and the client's first SETTINGS must come within HEAD_TIMEOUT, then each
    // stream's header block and the rest of the stream in time (Http2Stream::due); with no
    // stream open, the connection may idle for IDLE_TIMEOUT (frames such as PING do not renew
    // it). While handlers run or replies wait for the client, there is no other deadline.
    void watch() {
        const auto now = std::chrono::steady_clock::now();
        const bool idle = exchange_.settings_received() && !exchange_.handlers_running() && exchange_.idle();
        // Set only on the change from busy to idle. If the connection goes idle at second 10 and a
        // PING causes a pump at second 15, the deadline stays at 10 plus IDLE_TIMEOUT.
        if (idle && !idle_) idle_since_ = now;
        idle_ = idle;
        std::optional<std::chrono::steady_clock::time_point> due = exchange_.receive_deadline();
        if (!exchange_.settings_received()) {
            due = preface_due_;
            ticket_.mark(Activity::receiving, now);
        } else if (exchange_.handlers_running()) {
            // due keeps the receive deadline here, so a stream still arriving is timed even while
            // another one's handler runs.
            ticket_.mark(Activity::working, now);
        } else if (due) {
            ticket_.mark(Activity::receiving, now);
        } else if (idle) {
            ticket_.mark(Activity::idle, idle_since_);
            due = idle_since_ + IDLE_TIMEOUT;
        } else {
            ticket_.mark(Activity::sending, now);
        }
        // With no due time, as when replies are being sent, this clears the deadline set by an
        // earlier pump.
        deadline_.set(due);
    }

    // Bodies or logs texts the budget has no room for: the exchange tries again once it has.
    void watch_memory() {
        const auto need = exchange_.memory_need();
        // pump() comes here on every pass, so an active wait must not be started a second time.
        if (!need || memory_wait_.active()) return;
        auto ready = [self = shared_from_this()] {
            asio::post(self->strand_, [self] {
                self->memory_wait_.done();
                if (self->closed_) return;
                self->exchange_.memory_ready();
                self->pump();
            });
        };
        // When no wait was started, ready is called at once; it still posts, so pump() is not
        // entered again from within itself.
        if (!memory_wait_.start(client_memory(), need->more, need->total, ready)) ready();
    }

    void close() {
        if (closed_) return;
        // Set first, since closing the socket makes pending reads and writes finish with an error,
        // and their handlers call close() again.
        closed_ = true;
        memory_wait_.reset();
        exchange_.cancel_streams();
        deadline_.set(std::nullopt);
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        ticket_.reset();
    }

    // The handlers block: they run outside the strand, and their reply comes back to it.
    void run_handler(std::shared_ptr<Http2Stream> stream) {
        // Read before the stream is moved into the job, after which the pointer is empty.
        const bool blocks = stream->route.action != RouteAction::logs;
        // The job shares ownership of the stream, so its body and route stay valid off the strand
        // even if the exchange drops the stream meanwhile.
        auto job = [self = shared_from_this(), stream = std::move(stream)]() mutable {
            const CancellationScope scope(stream->cancellation);
            run_route_work(stream->route.action, stream->body, stream->route.pending, [self, stream](Reply reply) {
                asio::post(self->strand_, [self, stream, reply = std::move(reply)]() mutable {
                    // The connection may have closed while the work ran; its reply is then
                    // dropped.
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
    ConnectionDeadline deadline_;
    ConnectionTicket ticket_;
    std::chrono::steady_clock::time_point preface_due_;
    std::chrono::steady_clock::time_point idle_since_;
    bool idle_ = false;
    Http2Exchange exchange_;
    std::array<std::uint8_t, READ_SIZE> in_{};
    std::string out_;
    bool reading_ = false;
    bool writing_ = false;
    bool closed_ = false;
    MemoryWait memory_wait_;
};

}  // namespace

void start_http2_session(tcp::socket socket, std::string_view received,
                         std::chrono::steady_clock::time_point first_byte, ConnectionTicket ticket) {
    // The view is copied into a string because start() may run its work later on the strand, when
    // the caller's buffer could be gone.
    std::make_shared<Session>(std::move(socket), std::move(ticket))->start(std::string(received), first_byte);
}

}  // namespace zerlo
