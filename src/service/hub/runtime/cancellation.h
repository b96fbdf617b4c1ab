#pragma once
// Whether anybody still waits for the reply of the request whose handler runs on this thread.
// Long handlers (hashing a large file) look at it between steps and give up when nobody does.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zerlo {

struct Cancellation {
    std::atomic<bool> requested{false};
    // A connection whose closing shows only on the socket (HTTP/1, which reads nothing while a
    // handler runs); -1: none.
    std::intptr_t socket = -1;
    // Who sent the request, in words for an administrator's report (the client's end, and its
    // process and user where the system names them). Asked only when something is reported:
    // on Windows it lists every connection.
    std::function<std::string()> describe_client;
    // The local user who sent it, for the shares of what all clients use ("" not known): asked
    // once, when the request's work begins.
    std::function<std::string()> client_user;
};

// While it lives, `cancellation` is the current thread's.
class CancellationScope {
public:
    explicit CancellationScope(std::shared_ptr<Cancellation> cancellation) noexcept;
    ~CancellationScope();
    CancellationScope(const CancellationScope&) = delete;
    CancellationScope& operator=(const CancellationScope&) = delete;

private:
    std::shared_ptr<Cancellation> cancellation_;
};

// True once the current thread's request has been cancelled or its client has gone. Looks at the
// socket only now and then, so it can be called for every small step.
bool request_cancelled() noexcept;

// The cancellation in scope on this thread (null: none), for work that goes on elsewhere.
std::shared_ptr<Cancellation> current_cancellation() noexcept;

// True once `cancellation` has been requested or its client has gone; looks at the socket every
// time (for callers that step in large pieces).
bool cancelled_now(Cancellation& cancellation) noexcept;

// True when the peer of `socket` has closed or reset the connection (never waits).
bool client_gone(std::intptr_t socket) noexcept;

}  // namespace zerlo
