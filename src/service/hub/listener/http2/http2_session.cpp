#include "service/hub/listener/http2/http2_session.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "service/hub/listener/connection/memory_budget.h"
#include "service/hub/listener/connection/output_buffer.h"
#include "service/hub/listener/connection/route_work.h"
#include "service/hub/routes/route_table.h"
#include "service/hub/listener/peer_user.h"
#include "service/hub/runtime/cancellation.h"
#include "service/hub/runtime/runtime.h"
#include "service/hub/limits.h"

namespace zerlo {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

class Session : public std::enable_shared_from_this<Session> {
public:
    explicit Session(std::unique_ptr<Connection> connection)
        : connection_(std::move(connection)),
          exchange_([this](std::shared_ptr<Http2Stream> stream) { run_handler(std::move(stream)); }, client_memory(),
                    client_logs_reply) {}

    void start(std::string received, Clock::time_point first_byte) {
        asio::dispatch(
            connection_->executor(), [self = shared_from_this(), received = std::move(received), first_byte] {
                self->connection_->bind(self, [weak = std::weak_ptr(self)](Phase phase, Ending ending) {
                    if (auto session = weak.lock()) session->ended(phase, ending);
                });
                self->connection_->cancel_with([session = self.get()] { session->exchange_.cancel_streams(); });
                if (!self->exchange_.open()) {
                    self->connection_->close();
                    return;
                }
                self->preface_due_ = first_byte + HEAD_TIMEOUT;
                self->exchange_.receive(reinterpret_cast<const std::uint8_t*>(received.data()), received.size());
                self->pump();
            });
    }

private:
    // Receive-then-send: everything the session wants to send goes out before the next read, so
    // a client that does not read stops being read.
    void pump() {
        if (connection_->closed()) return;
        watch_memory();
        if (!writing_) {
            out_.clear();
            const std::uint64_t frames = exchange_.reply_frames();
            exchange_.send(out_, H2_WRITE_BATCH);
            if (!out_.empty()) {
                write(exchange_.reply_frames() != frames);
                return;
            }
        }
        watch();
        if (writing_) return;
        if (exchange_.terminating() || (exchange_.ending() && exchange_.finished())) {
            if (exchange_.reset_too_much()) connection_->calm_user();
            connection_->close();  // what it had to say (the GOAWAY, the replies owed) is written
            return;
        }
        if (reading_) return;
        if (exchange_.reading_paused()) return;  // until the budget has room
        if (exchange_.wants_read()) {
            read();
        } else if (exchange_.finished()) {
            connection_->close();
        }
    }

    void write(bool carries_replies) {
        writing_ = true;
        watch();
        asio::async_write(connection_->socket(), asio::buffer(out_),
                          asio::bind_executor(connection_->executor(), [self = shared_from_this(), carries_replies](
                                                                           const error_code& ec, std::size_t) {
                              self->writing_ = false;
                              if (self->connection_->closed()) return;
                              if (ec) {
                                  self->connection_->close();
                                  return;
                              }
                              // Control frames alone (acknowledgements) do not move a reply on.
                              if (carries_replies) self->connection_->sent(Clock::now());
                              clear_output(self->out_, H2_OUTPUT_KEPT);
                              self->pump();
                          }));
    }

    void read() {
        reading_ = true;
        connection_->socket().async_read_some(
            asio::buffer(in_), asio::bind_executor(connection_->executor(),
                                                   [self = shared_from_this()](const error_code& ec, std::size_t n) {
                                                       self->reading_ = false;
                                                       if (self->connection_->closed()) return;
                                                       if (ec) {
                                                           self->connection_->close();
                                                           return;
                                                       }
                                                       self->connection_->received(Clock::now());
                                                       self->exchange_.receive(self->in_.data(), n);
                                                       self->pump();
                                                   }));
    }

    // The preface and the client's first SETTINGS must come within HEAD_TIMEOUT, then each
    // stream's header block and the rest of the stream in time (Http2Stream::due); with no
    // stream open, the connection may idle for IDLE_TIMEOUT (frames such as PING do not renew
    // it); replies must move within SEND_TIMEOUT. While handlers run or wait for memory, only the
    // streams being received have a deadline.
    void watch() {
        const auto now = Clock::now();
        const bool idle = exchange_.settings_received() && !exchange_.handlers_running() && exchange_.idle();
        if (idle && !idle_) idle_since_ = now;
        idle_ = idle;
        const std::optional<Clock::time_point> receiving = exchange_.receive_deadline();
        if (!exchange_.settings_received()) {
            connection_->enter(Phase::head, now, preface_due_);
        } else if (exchange_.handlers_running()) {
            connection_->enter(Phase::working, now, receiving);
        } else if (receiving) {
            connection_->enter(Phase::body, now, receiving);
        } else if (exchange_.memory_need() && !exchange_.replies_unsent()) {
            // Waits for room, holding no reply its client leaves unread.
            connection_->enter(Phase::working, now);
        } else if (idle && !writing_) {
            // Before its first request the connection is new, not idle: its request may be on its way.
            connection_->enter(exchange_.any_stream_opened() ? Phase::idle : Phase::opening, idle_since_);
        } else {
            connection_->enter(Phase::sending, now);
        }
    }

    // A deadline passed or the server needs the room. Late streams end alone; an idle connection
    // says GOAWAY before it closes, so a client sending meanwhile knows its request was not taken.
    void ended(Phase phase, Ending ending) {
        if (ending == Ending::deadline && exchange_.settings_received() &&
            (phase == Phase::body || phase == Phase::working)) {
            exchange_.expire_streams(Clock::now());
            pump();
            return;
        }
        if ((phase == Phase::idle || phase == Phase::opening) && exchange_.settings_received() &&
            !exchange_.terminating()) {
            exchange_.go_away();
            pump();
            return;
        }
        connection_->close();
    }

    // Bodies or logs texts the budget has no room for: the exchange tries again once it has.
    void watch_memory() {
        const auto need = exchange_.memory_need();
        if (!need || connection_->waiting_for_memory()) return;
        connection_->wait_for_memory(*need, [this] {
            exchange_.memory_ready();
            pump();
        });
    }

    // The handlers block: they run off the worker, and their outcome comes back to it.
    void run_handler(std::shared_ptr<Http2Stream> stream) {
        const bool blocks = stream->route.action != RouteAction::logs;
        if (blocks)
            tell_request_client(*stream->cancellation,
                                static_cast<NativeSocket>(connection_->socket().native_handle()));
        auto job = [self = shared_from_this(), stream = std::move(stream)]() mutable {
            auto done = [self, stream](RouteOutcome outcome) {
                asio::post(self->connection_->executor(), [self, stream, outcome = std::move(outcome)]() mutable {
                    if (self->connection_->closed()) return;
                    self->exchange_.complete(*stream, std::move(outcome));
                    self->pump();
                });
            };
            // Reset (or its connection gone) before its turn came: its body is not even decoded, and
            // it never takes a hash place.
            if (stream->cancellation->requested.load()) {
                done(std::nullopt);
                return;
            }
            const CancellationScope scope(stream->cancellation);
            run_route_work(stream->route.action, stream->body, stream->route.pending, std::move(done));
        };
        // Start and stop go to the blocking pool; logs is quick and stays on the worker.
        if (blocks) {
            run_blocking(std::move(job));
        } else {
            asio::post(connection_->socket().get_executor(), std::move(job));
        }
    }

    std::unique_ptr<Connection> connection_;
    Clock::time_point preface_due_;
    Clock::time_point idle_since_;
    bool idle_ = false;
    Http2Exchange exchange_;
    std::array<std::uint8_t, READ_SIZE> in_{};
    std::string out_;
    bool reading_ = false;
    bool writing_ = false;
};

}  // namespace

void start_http2_session(std::unique_ptr<Connection> connection, std::string_view received,
                         Clock::time_point first_byte) {
    std::make_shared<Session>(std::move(connection))->start(std::string(received), first_byte);
}

}  // namespace zerlo
