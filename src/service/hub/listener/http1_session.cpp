#include "service/hub/listener/http1_session.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "service/hub/runtime/cancellation.h"
#include "service/hub/listener/immediate_write.h"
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
constexpr RouteRunner RUNNER{run_action, route_start_body, true};

// Every handler of a session runs on its strand, so the head timer and a blocking handler's reply
// never run beside the session's other work.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, boost::beast::flat_buffer received, std::chrono::steady_clock::time_point first_byte)
        : socket_(std::move(socket)),
          strand_(asio::make_strand(socket_.get_executor())),
          timer_(strand_),
          exchange_(RUNNER, std::move(received)),
          head_started_(first_byte) {
        // Replies are first written straight away; only what the socket cannot take waits.
        allow_immediate_writes(socket_);
    }

    void run() {
        asio::dispatch(strand_, [self = shared_from_this()] { self->process(); });
    }

private:
    // Answers every request the input holds, then writes the replies in one go or reads more.
    void process() {
        exchange_.process();
        if (auto work = exchange_.take_blocking_work()) run_blocking_work(std::move(*work));
        watch_head();
        if (!exchange_.output().empty()) {
            write();
        } else if (exchange_.closing()) {
            linger_close();
        } else if (!exchange_.waiting()) {
            read();
        }
        // While a blocking handler runs nothing more is read, so replies keep the requests' order;
        // its reply resumes the connection.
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

    // A head that has begun must be complete within HEAD_TIMEOUT of its first byte.
    void watch_head() {
        if (!exchange_.head_pending()) {
            if (head_timed_) {
                head_timed_ = false;
                timer_.cancel();
            }
            return;
        }
        if (head_timed_) return;
        head_timed_ = true;
        timer_.expires_at(head_started_ + HEAD_TIMEOUT);
        timer_.async_wait(
            asio::bind_executor(strand_, [self = shared_from_this(), head = ++head_count_](const error_code& ec) {
                if (ec || head != self->head_count_ || !self->head_timed_ || self->closed_) return;
                self->do_close();
            }));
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
    // too, so nothing keeps the session after its socket.
    void do_close() {
        if (closed_) return;
        closed_ = true;
        // Before the socket goes: a handler must not look at a descriptor that may be reused.
        if (cancellation_) cancellation_->requested = true;
        timer_.cancel();
        error_code ignored;
        socket_.close(ignored);
    }

    void write() {
        std::string& out = exchange_.output();
        error_code ec;
        const std::size_t written = write_immediately(socket_, asio::buffer(out), ec);
        if (!ec && written == out.size()) {
            written_all();
            return;
        }
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
            do_close();
            return;
        }
        out.erase(0, ec ? 0 : written);
        writing_ = true;
        asio::async_write(
            socket_, asio::buffer(out),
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
        clear_output(exchange_.output(), HTTP1_OUTPUT_KEPT);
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
        head_timed_ = false;
        timer_.expires_after(LINGER_TIME);
        timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](const error_code& ec) {
            if (ec) return;
            self->do_close();
        }));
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
    asio::steady_timer timer_;  // the head's deadline, then the linger
    Http1Exchange exchange_;
    std::chrono::steady_clock::time_point head_started_;
    bool head_timed_ = false;
    std::uint64_t head_count_ = 0;
    bool closed_ = false;
    bool writing_ = false;                        // an asynchronous write is under way
    std::shared_ptr<Cancellation> cancellation_;  // of the blocking handler that runs, if any
    std::optional<Reply> resumed_;                // its reply, while a write was under way
    std::string drain_;                           // allocated only when the connection closes
    std::size_t drained_ = 0;
};

}  // namespace

void start_http1_session(tcp::socket socket, boost::beast::flat_buffer received,
                         std::chrono::steady_clock::time_point first_byte) {
    std::make_shared<Session>(std::move(socket), std::move(received), first_byte)->run();
}

}  // namespace zerlo
