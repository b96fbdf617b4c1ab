#include "service/hub/listener/http1/http1_session.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "service/hub/listener/connection/immediate_write.h"
#include "service/hub/listener/connection/memory_budget.h"
#include "service/hub/listener/connection/output_buffer.h"
#include "service/hub/listener/connection/peer_end.h"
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

// Logs is answered on the session's worker; stop and start go to the blocking pool.
constexpr RouteRunner RUNNER{run_action, route_start_body, true, client_logs_reply};

// Every handler of a session runs on its connection's worker, so its deadline and a blocking
// handler's reply never run beside the session's other work.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(std::unique_ptr<Connection> connection, boost::beast::flat_buffer received, Clock::time_point first_byte)
        : connection_(std::move(connection)), exchange_(RUNNER, std::move(received)), head_started_(first_byte) {
        // Replies are first written straight away; only what the socket cannot take waits.
        allow_immediate_writes(connection_->socket());
    }

    void run() {
        asio::dispatch(connection_->executor(), [self = shared_from_this()] {
            self->connection_->bind(self, [weak = std::weak_ptr(self)](Phase phase, Ending ending) {
                if (auto session = weak.lock()) session->ended(phase, ending);
            });
            self->process();
        });
    }

private:
    // Answers every request the input holds, then writes the replies in one go or reads more.
    void process() {
        // A turn posted for pipelined input may come while a reply is being written (a blocking
        // handler's reply went out first): the exchange's output must not change under that write,
        // nor be written twice. The write's end takes the turn.
        if (writing_) return;
        exchange_.process();
        if (auto work = exchange_.take_blocking_work()) run_blocking_work(std::move(*work));
        watch();
        if (!exchange_.output().empty()) {
            write();
        } else if (exchange_.closing()) {
            linger_close();
        } else if (!exchange_.waiting()) {
            if (!reading_) read();
        } else if (const auto need = exchange_.memory_need()) {
            // Nothing is read until the memory budget has room for what the exchange waits for.
            connection_->wait_for_memory(*need, [this] {
                if (writing_) return;
                if (client_left_short()) {
                    // The room it was called for goes to those waiting behind it.
                    client_memory().wake();
                    return;
                }
                process();
            });
        }
        // While a blocking handler runs nothing more is read, so replies keep the requests' order;
        // its reply resumes the connection.
    }

    // A start body waiting for memory whose client has ended its side before sending all of it is
    // refused as if its bytes had been read up to the end (the same reply), without reading them:
    // a crowd of such clients leaving at once costs no copying of what they sent. True then.
    bool client_left_short() {
        const auto end = peer_end(connection_->socket());
        if (!end) return false;
        if (end->reset) {
            connection_->close();
            return true;
        }
        if (!exchange_.input_ended_short(end->unread, asio::error::make_error_code(asio::error::eof).message())) {
            return false;
        }
        process();
        return true;
    }

    // A deadline passed or the server needs the room (a stalled reply never comes here: the
    // connection resets it). A body that is late gets the route's read error, then the connection
    // closes; otherwise the connection just closes.
    void ended(Phase phase, Ending ending) {
        if (ending == Ending::deadline && phase == Phase::body && !writing_) {
            exchange_.input_ended(body_deadline_text());
            if (!exchange_.output().empty()) {
                process();
                return;
            }
        }
        connection_->close();
    }

    // Runs stop or start on the blocking pool. A client that goes away meanwhile cancels the
    // handler's long steps (the socket is looked at now and then while it hashes); it gets no
    // reply, the connection just closes.
    void run_blocking_work(BlockingWork work) {
        auto cancellation = std::make_shared<Cancellation>();
        cancellation->socket = static_cast<std::intptr_t>(connection_->socket().native_handle());
        tell_request_client(*cancellation, static_cast<NativeSocket>(connection_->socket().native_handle()));
        connection_->working_on(cancellation);
        run_blocking(
            [self = shared_from_this(), work = std::move(work), cancellation = std::move(cancellation)]() mutable {
                const CancellationScope scope(std::move(cancellation));
                run_route_work(work.action, work.body, work.pending, [self](RouteOutcome outcome) {
                    asio::post(self->connection_->executor(),
                               [self, outcome = std::move(outcome)]() mutable { self->work_done(std::move(outcome)); });
                });
            });
    }

    void work_done(RouteOutcome outcome) {
        connection_->working_on(nullptr);
        if (connection_->closed()) return;
        if (!outcome) {
            // The client has gone: what was queued before still goes, this request gets nothing.
            exchange_.abandon();
            if (!writing_ && exchange_.output().empty()) connection_->close();
            return;
        }
        if (writing_) {
            // The output is being written: the reply joins it once that write is done.
            resumed_ = std::move(*outcome);
            return;
        }
        exchange_.resume(*outcome);
        process();
    }

    // What the connection waits for, and from when: a reply must move within SEND_TIMEOUT; a head
    // must be complete within HEAD_TIMEOUT of its first byte, a body within BODY_TIMEOUT of its
    // head; between requests the connection may idle for IDLE_TIMEOUT. Work has no deadline. While
    // replies are written nothing is read, so only the reply is timed then; a head that waited
    // meanwhile has its time from when reading goes on.
    void watch() {
        if (connection_->closed() || lingering_ || (exchange_.closing() && exchange_.output().empty())) return;
        Phase phase = Phase::idle;
        if (writing_ || !exchange_.output().empty()) {
            phase = Phase::sending;
        } else if (exchange_.head_pending()) {
            phase = Phase::head;
            if (connection_->phase() == Phase::sending) head_started_ = Clock::now();
        } else if (exchange_.body_pending()) {
            phase = Phase::body;
        } else if (exchange_.waiting()) {
            phase = Phase::working;
        }
        if (phase != connection_->phase() || phase == Phase::head) {
            connection_->enter(phase, phase == Phase::head ? head_started_ : Clock::now());
        }
    }

    // One read at a time. A turn posted for pipelined input can come after a blocking handler's
    // reply has already taken that input and gone on reading; a second read then would land its
    // bytes in a part of the input buffer that the first one's completion may have moved or filled,
    // and the requests after it would be garbled.
    void read() {
        reading_ = true;
        connection_->socket().async_read_some(
            exchange_.prepare(), asio::bind_executor(connection_->executor(),
                                                     [self = shared_from_this()](const error_code& ec, std::size_t n) {
                                                         self->reading_ = false;
                                                         if (self->connection_->closed()) return;
                                                         if (ec) {
                                                             self->read_failed(ec);
                                                             return;
                                                         }
                                                         const Clock::time_point now = Clock::now();
                                                         self->connection_->received(now);
                                                         // The next head begins now, unless part of it was here
                                                         // already.
                                                         if (!self->exchange_.head_pending()) self->head_started_ = now;
                                                         self->exchange_.commit(n);
                                                         self->process();
                                                     }));
    }

    void read_failed(const error_code& ec) {
        exchange_.input_ended(ec.message());
        if (!exchange_.output().empty()) {
            write();
            return;
        }
        connection_->close();
    }

    void write() {
        Http1Output& out = exchange_.output();
        if (out.single()) {
            // The usual case, the connection's own bytes only: written straight away if possible.
            const auto& buffers = out.buffers();
            error_code ec;
            const std::size_t written = write_immediately(connection_->socket(), buffers.front(), ec);
            if (written > 0) connection_->sent(Clock::now());
            if (!ec && written == buffers.front().size()) {
                written_all();
                return;
            }
            if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
                connection_->close();
                return;
            }
            out.consume(ec ? 0 : written);
        }
        write_some();
    }

    // What the socket could not take at once, as the client reads it: every write that moves bytes
    // starts the send deadline again. Shared bodies go out with the heads around them, gathered.
    void write_some() {
        writing_ = true;
        watch();
        connection_->socket().async_write_some(
            exchange_.output().buffers(),
            asio::bind_executor(connection_->executor(),
                                [self = shared_from_this()](const error_code& ec, std::size_t n) {
                                    self->writing_ = false;
                                    if (self->connection_->closed()) return;
                                    if (ec) {
                                        self->connection_->close();
                                        return;
                                    }
                                    self->connection_->sent(Clock::now());
                                    Http1Output& out = self->exchange_.output();
                                    out.consume(n);
                                    if (out.empty()) {
                                        self->written_all();
                                    } else {
                                        self->write_some();
                                    }
                                }));
    }

    void written_all() {
        exchange_.output().clear(HTTP1_OUTPUT_KEPT);
        if (resumed_) {
            exchange_.resume(*resumed_);
            resumed_.reset();
        }
        if (exchange_.closing()) {
            linger_close();
        } else if (exchange_.input_pending()) {
            // More pipelined requests: the other connections on this worker have a turn first. A
            // blocking handler's reply may have taken them meanwhile and be reading again: the turn
            // then has nothing to do (and must not touch the input buffer under that read).
            asio::post(connection_->executor(), [self = shared_from_this()] {
                if (!self->connection_->closed() && !self->reading_) self->process();
            });
        } else {
            process();
        }
    }

    // Half-close, then drain the client's remaining bytes for a short while before closing.
    void linger_close() {
        if (lingering_) return;
        lingering_ = true;
        error_code ignored;
        connection_->socket().shutdown(Connection::Socket::shutdown_send, ignored);
        connection_->enter(Phase::lingering, Clock::now());
        drain_.resize(READ_SIZE);
        drain();
    }

    void drain() {
        connection_->socket().async_read_some(
            asio::buffer(drain_.data(), drain_.size()),
            asio::bind_executor(connection_->executor(),
                                [self = shared_from_this()](const error_code& ec, std::size_t n) {
                                    self->drained_ += n;
                                    if (ec || self->drained_ > LINGER_LIMIT) {
                                        self->connection_->close();
                                        return;
                                    }
                                    self->drain();
                                }));
    }

    std::unique_ptr<Connection> connection_;
    Http1Exchange exchange_;
    Clock::time_point head_started_;
    bool lingering_ = false;
    bool writing_ = false;          // an asynchronous write is under way
    bool reading_ = false;          // a read is under way
    std::optional<Reply> resumed_;  // a blocking handler's reply, while a write was under way
    std::string drain_;             // allocated only when the connection closes
    std::size_t drained_ = 0;
};

}  // namespace

void start_http1_session(std::unique_ptr<Connection> connection, boost::beast::flat_buffer received,
                         Clock::time_point first_byte) {
    std::make_shared<Session>(std::move(connection), std::move(received), first_byte)->run();
}

}  // namespace zerlo
