#include "service/hub/listener/http1_session.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "service/hub/runtime/cancellation.h"
#include "service/hub/listener/connection_deadline.h"
#include "service/hub/listener/immediate_write.h"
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

// Logs is answered on the session's strand; stop and start go to the blocking pool.
constexpr RouteRunner RUNNER{run_action, route_start_body, true, client_logs_reply};

// What the connection waits for, each with its own deadline or none.
enum class Waiting { head, body, work, reply, next_request };

// Every handler of a session runs on its strand, so its deadline and a blocking handler's reply
// never run beside the session's other work.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, boost::beast::flat_buffer received, std::chrono::steady_clock::time_point first_byte,
            ConnectionTicket ticket)
        : socket_(std::move(socket)),
          strand_(asio::make_strand(socket_.get_executor())),
          deadline_(strand_),
          ticket_(std::move(ticket)),
          exchange_(RUNNER, std::move(received)),
          head_started_(first_byte),
          waiting_since_(first_byte) {
        // Replies are first written straight away; only what the socket cannot take waits.
        allow_immediate_writes(socket_);
    }

    void run() {
        asio::dispatch(strand_, [self = shared_from_this()] {
            const std::weak_ptr<Session> weak = self;
            self->deadline_.bind(weak, [weak] {
                if (auto session = weak.lock()) session->do_close();
            });
            self->ticket_.set_closer([weak] {
                if (auto session = weak.lock()) asio::post(session->strand_, [session] { session->do_close(); });
            });
            self->process();
        });
    }

private:
    // Answers every request the input holds, then writes the replies in one go or reads more.
    void process() {
        exchange_.process();
        if (auto work = exchange_.take_blocking_work()) run_blocking_work(std::move(*work));
        watch();
        if (!exchange_.output().empty()) {
            write();
        } else if (exchange_.closing()) {
            linger_close();
        } else if (!exchange_.waiting()) {
            read();
        } else if (const auto need = exchange_.memory_need()) {
            wait_for_memory(*need);
        }
        // While a blocking handler runs nothing more is read, so replies keep the requests' order;
        // its reply resumes the connection.
    }

    // Nothing is read until the memory budget has room for what the exchange waits for.
    void wait_for_memory(MemoryNeed need) {
        auto ready = [self = shared_from_this()] {
            asio::post(self->strand_, [self] {
                self->memory_wait_.done();
                if (!self->closed_ && !self->writing_) self->process();
            });
        };
        if (!memory_wait_.start(client_memory(), need.more, need.total, ready)) ready();
    }

    // Runs stop or start on the blocking pool. A client that goes away meanwhile cancels the
    // handler's long steps (the socket is looked at now and then while it hashes).
    void run_blocking_work(BlockingWork work) {
        auto cancellation = std::make_shared<Cancellation>();
        cancellation->socket = static_cast<std::intptr_t>(socket_.native_handle());
        cancellation_ = cancellation;
        run_blocking(
            [self = shared_from_this(), work = std::move(work), cancellation = std::move(cancellation)]() mutable {
                const CancellationScope scope(std::move(cancellation));
                run_route_work(work.action, work.body, work.pending, [self](Reply reply) {
                    asio::post(self->strand_, [self, reply = std::move(reply)]() mutable {
                        self->cancellation_.reset();
                        if (self->closed_) return;
                        if (self->writing_) {
                            // The output is being written: the reply joins it once that write is done.
                            self->resumed_ = std::move(reply);
                            return;
                        }
                        self->exchange_.resume(reply);
                        self->process();
                    });
                });
            });
    }

    // A head that has begun must be complete within HEAD_TIMEOUT of its first byte, a body within
    // BODY_TIMEOUT of its head; between requests the connection may idle for IDLE_TIMEOUT. While
    // a blocking handler runs or a reply waits for the client to read it, there is no deadline.
    void watch() {
        if (closed_ || lingering_ || (exchange_.closing() && exchange_.output().empty())) return;
        Waiting waiting = Waiting::next_request;
        if (exchange_.head_pending()) {
            waiting = Waiting::head;
        } else if (exchange_.body_pending()) {
            waiting = Waiting::body;
        } else if (exchange_.waiting()) {
            waiting = Waiting::work;
        } else if (writing_ || !exchange_.output().empty()) {
            waiting = Waiting::reply;
        }
        if (waiting != waiting_) {
            waiting_ = waiting;
            waiting_since_ = waiting == Waiting::head ? head_started_ : std::chrono::steady_clock::now();
        }
        switch (waiting) {
            case Waiting::head:
                ticket_.mark(Activity::receiving, waiting_since_);
                deadline_.set(waiting_since_ + HEAD_TIMEOUT);
                return;
            case Waiting::body:
                ticket_.mark(Activity::receiving, waiting_since_);
                deadline_.set(waiting_since_ + BODY_TIMEOUT);
                return;
            case Waiting::work: ticket_.mark(Activity::working, waiting_since_); break;
            case Waiting::reply: ticket_.mark(Activity::sending, waiting_since_); break;
            case Waiting::next_request:
                ticket_.mark(Activity::idle, waiting_since_);
                deadline_.set(waiting_since_ + IDLE_TIMEOUT);
                return;
        }
        deadline_.set(std::nullopt);
    }

    void read() {
        socket_.async_read_some(
            exchange_.prepare(),
            asio::bind_executor(strand_, [self = shared_from_this()](const error_code& ec, std::size_t n) {
                if (ec) {
                    self->read_failed(ec);
                    return;
                }
                // The next head begins now, unless part of it was here already.
                if (!self->exchange_.head_pending()) self->head_started_ = std::chrono::steady_clock::now();
                self->exchange_.commit(n);
                self->process();
            }));
    }

    void read_failed(const error_code& ec) {
        if (closed_) return;
        exchange_.input_ended(ec.message());
        if (!exchange_.output().empty()) {
            write();
            return;
        }
        do_close();
    }

    // The one place the socket is closed: at once, or when the linger ends. The deadline goes
    // too, so nothing keeps the session after its socket, and the connection leaves the registry.
    void do_close() {
        if (closed_) return;
        closed_ = true;
        // Before the socket goes: a handler must not look at a descriptor that may be reused.
        if (cancellation_) cancellation_->requested = true;
        deadline_.set(std::nullopt);
        memory_wait_.reset();
        error_code ignored;
        socket_.close(ignored);
        ticket_.reset();
    }

    void write() {
        Http1Output& out = exchange_.output();
        if (out.single()) {
            // The usual case, the connection's own bytes only: written straight away if possible.
            const auto& buffers = out.buffers();
            error_code ec;
            const std::size_t written = write_immediately(socket_, buffers.front(), ec);
            if (!ec && written == buffers.front().size()) {
                written_all();
                return;
            }
            if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
                do_close();
                return;
            }
            out.consume(ec ? 0 : written);
        }
        // Shared bodies go out with the heads around them in one gathered write.
        writing_ = true;
        asio::async_write(
            socket_, out.buffers(),
            asio::bind_executor(strand_, [self = shared_from_this()](const error_code& error, std::size_t) {
                self->writing_ = false;
                if (error) {
                    self->do_close();
                    return;
                }
                self->written_all();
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
        } else {
            process();
        }
    }

    // Half-close, then drain the client's remaining bytes for a short while before closing.
    void linger_close() {
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        lingering_ = true;
        ticket_.mark(Activity::idle);
        deadline_.set(std::chrono::steady_clock::now() + LINGER_TIME);
        drain_.resize(READ_SIZE);
        drain();
    }

    void drain() {
        socket_.async_read_some(
            asio::buffer(drain_.data(), drain_.size()),
            asio::bind_executor(strand_, [self = shared_from_this()](const error_code& ec, std::size_t n) {
                self->drained_ += n;
                if (ec || self->drained_ > LINGER_LIMIT) {
                    self->do_close();
                    return;
                }
                self->drain();
            }));
    }

    tcp::socket socket_;
    asio::strand<tcp::socket::executor_type> strand_;
    ConnectionDeadline deadline_;  // what the connection waits for, then the linger
    ConnectionTicket ticket_;
    Http1Exchange exchange_;
    std::chrono::steady_clock::time_point head_started_;
    Waiting waiting_ = Waiting::head;  // a session begins with the bytes of a head
    std::chrono::steady_clock::time_point waiting_since_;
    bool lingering_ = false;
    bool closed_ = false;
    bool writing_ = false;                        // an asynchronous write is under way
    std::shared_ptr<Cancellation> cancellation_;  // of the blocking handler that runs, if any
    std::optional<Reply> resumed_;                // its reply, while a write was under way
    MemoryWait memory_wait_;                      // for room in the budget, while the exchange waits
    std::string drain_;                           // allocated only when the connection closes
    std::size_t drained_ = 0;
};

}  // namespace

void start_http1_session(tcp::socket socket, boost::beast::flat_buffer received,
                         std::chrono::steady_clock::time_point first_byte, ConnectionTicket ticket) {
    std::make_shared<Session>(std::move(socket), std::move(received), first_byte, std::move(ticket))->run();
}

}  // namespace zerlo
