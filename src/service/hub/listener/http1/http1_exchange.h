#pragma once
// The HTTP/1 protocol of one connection, apart from any socket: bytes in, replies out. Requests
// are answered in order; what routing reads (method, target, Content-Type, the guard's fields)
// is copied out of the input, so how the bytes were split over reads never matters.
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/hub/listener/connection/memory_budget.h"
#include "service/hub/listener/connection/output_buffer.h"
#include "service/hub/routes/route_table.h"
#include "service/hub/limits.h"

namespace zerlo {

struct Http1Parser;

// The route work that may block, run where the connection's owner decides.
struct RouteRunner {
    Reply (*action)(RouteAction action);                                 // stop, logs
    Reply (*start)(std::string_view body, const RouteRefusal& pending);  // start, with its whole body
    // Stop and start are left to the owner: process() pauses at such a request until resume().
    bool defer_blocking = false;
    // Logs with its text counted in a budget: empty when a new text does not fit now (`wanted`
    // says its size); process() then pauses until memory_ready(). Without it, `action` answers.
    std::optional<Reply> (*logs)(std::size_t& wanted) = nullptr;
};

// Route work that blocks (stop; start with its whole body), handed to the owner to run.
struct BlockingWork {
    RouteAction action = RouteAction::stop;
    std::string body;
    RouteRefusal pending;
};

class Http1Exchange {
public:
    explicit Http1Exchange(RouteRunner runner, boost::beast::flat_buffer received = {},
                           MemoryBudget& budget = client_memory());
    ~Http1Exchange();
    Http1Exchange(const Http1Exchange&) = delete;
    Http1Exchange& operator=(const Http1Exchange&) = delete;

    // Room for the next read (empty once no more input is wanted) and the bytes it got.
    boost::asio::mutable_buffer prepare();
    void commit(std::size_t received);

    // Answers every request the input holds, appending the replies to output().
    void process();
    // The peer sent no more (or the read failed, as `why` says).
    void input_ended(std::string_view why);
    // The client has ended its side with `unread` bytes still in the socket, while the exchange
    // waits for memory to read a start body: when those bytes cannot finish it, the body is
    // refused as input_ended() would once it had read them, and its memory is never taken. True
    // then.
    bool input_ended_short(std::size_t unread, std::string_view why);

    // With a deferring runner: the work that process() paused at, once; then its reply.
    std::optional<BlockingWork> take_blocking_work();
    void resume(const Reply& reply);
    // The paused request's client has gone: it gets no reply, and nothing more is read.
    void abandon();
    bool waiting() const noexcept { return wait_ != Wait::none; }
    // What the exchange waits for when the budget had no room: the start body it is about to read,
    // a logs text, or room for its own buffers beyond CONNECTION_MEMORY_ALLOWANCE. The owner calls
    // process() again once the budget has room (MemoryBudget::when_room).
    std::optional<MemoryNeed> memory_need() const noexcept;

    Http1Output& output() noexcept { return out_; }
    // Input has arrived that no request has taken yet (pipelined requests).
    bool input_pending() const noexcept { return in_.size() > 0; }
    // Part of a request head has arrived, not all of it.
    bool head_pending() const noexcept { return !closing_ && !parser_ && in_.size() > 0; }
    // A request's head has been taken and its body is still being read.
    bool body_pending() const noexcept;
    // No further request will be read: send output(), then close.
    bool closing() const noexcept { return closing_; }

private:
    void next_request();
    bool take_head();
    void route();
    void answer(bool close);
    void feed_body();
    bool finish();
    void refuse(unsigned status, std::string_view text);
    void body_failed(bool too_large, std::string_view why);
    void queue(const Reply& reply, bool close);
    bool begin_body();
    bool answer_logs();
    bool afford_buffers();
    bool retry_memory();
    void short_of(std::size_t more, std::size_t total);

    RouteRunner runner_;
    boost::beast::flat_buffer in_;
    Http1Output out_;
    std::unique_ptr<Http1Parser> parser_;
    std::size_t scanned_ = 0;
    bool closing_ = false;
    enum class Wait { none, action, start, memory };
    Wait wait_ = Wait::none;
    bool wait_close_ = false;         // the paused action's reply ends the connection
    bool answer_after_body_ = false;  // the route's reply waits until its body, in chunks, is skipped
    std::optional<BlockingWork> work_;
    // Memory: the start body being read or waiting for its work, the own buffers beyond the
    // allowance, and what a paused step waits for.
    MemoryReservation body_memory_;
    MemoryReservation buffer_memory_;
    enum class Short { body, logs, buffers };
    Short short_ = Short::buffers;
    MemoryNeed need_;
};

}  // namespace zerlo
