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
};

// Route work that blocks (stop; start with its whole body), handed to the owner to run.
struct BlockingWork {
    RouteAction action = RouteAction::stop;
    std::string body;
    RouteRefusal pending;
};

class Http1Exchange {
public:
    explicit Http1Exchange(RouteRunner runner, boost::beast::flat_buffer received = {});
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

    // With a deferring runner: the work that process() paused at, once; then its reply.
    std::optional<BlockingWork> take_blocking_work();
    void resume(const Reply& reply);
    bool waiting() const noexcept { return wait_ != Wait::none; }

    std::string& output() noexcept { return out_; }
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
    void feed_body();
    bool finish();
    void refuse(unsigned status, std::string_view text);
    void body_failed(bool too_large, std::string_view why);
    void queue(const Reply& reply, bool close);

    RouteRunner runner_;
    boost::beast::flat_buffer in_;
    std::string out_;
    std::unique_ptr<Http1Parser> parser_;
    std::size_t scanned_ = 0;
    bool closing_ = false;
    enum class Wait { none, action, start };
    Wait wait_ = Wait::none;
    bool wait_close_ = false;  // the paused action's reply ends the connection
    std::optional<BlockingWork> work_;
};

}  // namespace zerlo
