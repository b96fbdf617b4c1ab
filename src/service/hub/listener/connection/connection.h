#pragma once
// One accepted connection as every protocol on it sees it: the socket, the worker all its handlers
// run on, the one deadline it is held to, its place in the server's registry, its wait for memory
// and the request work it has under way. The protocol detector and then an HTTP/1 or HTTP/2
// session own it in turn and say which phase the connection is in: one call sets its deadline and
// how eviction sees it together. It closes in one place, in one order.
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "service/hub/listener/connection/connection_deadline.h"
#include "service/hub/listener/connection/connection_registry.h"
#include "service/hub/listener/connection/memory_budget.h"
#include "service/hub/runtime/cancellation.h"

namespace zerlo {

// What the connection waits for, each with its deadline.
enum class Phase : std::uint8_t {
    opening,    // accepted, nothing received yet: IDLE_TIMEOUT, but not evicted as idle (its request
                // may be on its way, and evicting newcomers first would shut out clients)
    idle,       // nothing under way between requests: IDLE_TIMEOUT
    head,       // a request head, the HTTP/2 preface or a stream's header block: HEAD_TIMEOUT
    body,       // the rest of a request: BODY_TIMEOUT
    working,    // a request's work runs: none
    sending,    // a reply waits for the client to read it: SEND_TIMEOUT after its last progress
    lingering,  // closing, what the client still sends is drained: LINGER_TIME
};

// Why the owner's handler is called.
enum class Ending : std::uint8_t {
    deadline,  // the phase's deadline passed
    evicted,   // the server closes the connection to make room for a newcomer
};

class Connection {
public:
    using Clock = std::chrono::steady_clock;
    using Socket = boost::asio::ip::tcp::socket;
    // The worker's io_context: one thread runs it, so the connection's handlers never run at once
    // and no strand is needed.
    using Executor = Socket::executor_type;

    Connection(Socket socket, ConnectionTicket ticket);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The owner from now on: `owner` keeps the connection alive while a handler runs; `ended` runs
    // on the worker when a deadline passes (in the phase it was set for) or the server evicts the
    // connection, except in `Phase::sending`: a stalled reply is reset here. It decides what the
    // client is told before close().
    void bind(std::weak_ptr<void> owner, std::function<void(Phase, Ending)> ended);

    // The connection is in `phase` since `since` (kept while the phase stays the same). `due` replaces the phase's own
    // deadline (an HTTP/2 connection's earliest stream); nullopt with `Phase::working`: none.
    void enter(Phase phase, Clock::time_point since, std::optional<Clock::time_point> due = std::nullopt);
    Phase phase() const noexcept { return phase_; }

    // Bytes came from the client: eviction sees the connection moving.
    void received(Clock::time_point now);
    // Its client was ended for resetting work again and again: the user's next connections wait
    // (ConnectionTicket::calm_user).
    void calm_user() { ticket_.calm_user(); }
    // A reply moved on (the client took bytes): eviction sees it, and the send deadline starts again.
    void sent(Clock::time_point now);

    // Calls `ready` on the worker once the client memory budget has room for `need` (posted at once
    // when it has). One wait at a time; close() forgets it. While it waits, connections whose
    // replies have stalled (REPLY_STALL_LIMIT) are closed to make the room.
    void wait_for_memory(MemoryNeed need, std::function<void()> ready);
    bool waiting_for_memory() const noexcept { return memory_wait_.active(); }

    // The request work under way; close() cancels it. Null: none.
    void working_on(std::shared_ptr<Cancellation> work) { work_ = std::move(work); }
    // For a protocol with work of many requests under way at once (HTTP/2 streams): how close()
    // cancels it all. Not called when the connection is destroyed: no work runs by then.
    void cancel_with(std::function<void()> cancel) { cancel_ = std::move(cancel); }

    // The one way a connection closes: cancel its work, stop the deadline, forget the memory wait,
    // close the socket, leave the registry. Once.
    void close() noexcept;
    // close(), dropping whatever the socket still holds for a client that stopped reading (a reset
    // rather than data the kernel would go on offering it).
    void abort() noexcept;
    bool closed() const noexcept { return closed_; }

    Socket& socket() noexcept { return socket_; }
    const Executor& executor() const noexcept { return executor_; }

private:
    std::optional<Clock::time_point> due_for(Phase phase, Clock::time_point since) const noexcept;
    void arm();
    void deadline_passed();
    void end(Ending ending);
    void reclaim(Clock::time_point now);

    Socket socket_;
    Executor executor_;
    ConnectionDeadline deadline_;
    ConnectionTicket ticket_;
    MemoryWait memory_wait_;
    std::shared_ptr<Cancellation> work_;
    std::function<void()> cancel_;
    std::weak_ptr<void> owner_;
    std::shared_ptr<char> binding_;  // one per bind(): on this worker, alive while the binding lasts
    std::function<void(Phase, Ending)> ended_;
    Phase phase_ = Phase::opening;
    Clock::time_point phase_since_{};
    std::optional<Clock::time_point> phase_due_;
    std::optional<Clock::time_point> reclaim_at_;  // while memory is awaited
    Clock::time_point last_sent_{};
    bool closed_ = false;
};

}  // namespace zerlo
