#include "service/hub/listener/connection/connection.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <utility>

#include "service/hub/limits.h"

namespace zerlo {
namespace {

Activity activity_of(Phase phase) noexcept {
    switch (phase) {
        case Phase::idle:
        case Phase::lingering: return Activity::idle;
        case Phase::opening: return Activity::opening;
        case Phase::head:
        case Phase::body: return Activity::receiving;
        case Phase::working: return Activity::working;
        case Phase::sending: return Activity::sending;
    }
    return Activity::idle;
}

}  // namespace

Connection::Connection(Socket socket, ConnectionTicket ticket)
    : socket_(std::move(socket)),
      executor_(socket_.get_executor()),
      deadline_(executor_),
      ticket_(std::move(ticket)),
      phase_since_(Clock::now()) {}

Connection::~Connection() {
    cancel_ = nullptr;  // it may refer to its owner, which is going
    close();
}

void Connection::bind(std::weak_ptr<void> owner, std::function<void(Phase, Ending)> ended) {
    owner_ = owner;
    ended_ = std::move(ended);
    deadline_.bind(owner, [this] { deadline_passed(); });
    // The registry may choose the connection from any thread; the choice is acted on here. The
    // owner kept alive may be one that has since handed the connection on (the protocol detector)
    // and the connection gone with its new owner: a closer from an earlier binding finds its mark
    // gone and does nothing (the new binding's closer acts on the choice).
    binding_ = std::make_shared<char>();
    ticket_.set_closer([this, executor = executor_, owner = std::move(owner), binding = std::weak_ptr(binding_)] {
        auto alive = owner.lock();
        if (!alive) return;
        boost::asio::post(executor, [this, alive = std::move(alive), binding] {
            if (binding.expired()) return;
            if (!closed_ && !ticket_.reprieve()) end(Ending::evicted);
        });
    });
}

std::optional<Connection::Clock::time_point> Connection::due_for(Phase phase, Clock::time_point since) const noexcept {
    switch (phase) {
        case Phase::opening:
        case Phase::idle: return since + IDLE_TIMEOUT;
        case Phase::head: return since + HEAD_TIMEOUT;
        case Phase::body: return since + BODY_TIMEOUT;
        case Phase::working: return std::nullopt;
        case Phase::sending: return std::max(since, last_sent_) + SEND_TIMEOUT;
        case Phase::lingering: return since + LINGER_TIME;
    }
    return std::nullopt;
}

void Connection::enter(Phase phase, Clock::time_point since, std::optional<Clock::time_point> due) {
    if (closed_) return;
    // A head is timed from its own first byte, whichever head came before it.
    if (phase != phase_ || phase == Phase::head) {
        phase_ = phase;
        phase_since_ = since;
    }
    ticket_.mark(activity_of(phase), phase_since_);
    phase_due_ = due ? due : due_for(phase, phase_since_);
    arm();
}

// The timer serves the phase's deadline and, while the connection waits for memory, the next look
// for stalled replies to close: whichever comes first.
void Connection::arm() {
    std::optional<Clock::time_point> at = phase_due_;
    if (memory_wait_.active() && reclaim_at_ && (!at || *reclaim_at_ < *at)) at = reclaim_at_;
    deadline_.set(at);
}

void Connection::deadline_passed() {
    if (closed_) return;
    const Clock::time_point now = Clock::now();
    if (memory_wait_.active() && reclaim_at_ && *reclaim_at_ <= now) {
        reclaim(now);
        if (!phase_due_ || now < *phase_due_) return;
    }
    if (phase_due_ && *phase_due_ <= now) {
        phase_due_.reset();
        end(Ending::deadline);
        return;
    }
    arm();
}

// A reply its client stopped reading is reset whatever the protocol: nothing more can reach the
// client, and what the socket holds goes at once. Anything else is the owner's to end.
void Connection::end(Ending ending) {
    if (closed_) return;
    if (phase_ == Phase::sending) {
        abort();
        return;
    }
    if (ended_) ended_(phase_, ending);
}

// Replies nobody reads give their memory back first; looked at again while the wait lasts, since
// a reply stalls only in time.
void Connection::reclaim(Clock::time_point now) {
    ticket_.reclaim_from_stalled(now - REPLY_STALL_LIMIT);
    reclaim_at_ = now + REPLY_STALL_LIMIT;
    arm();
}

void Connection::received(Clock::time_point now) { ticket_.progressed(now); }

void Connection::sent(Clock::time_point now) {
    last_sent_ = now;
    ticket_.progressed(now);
    if (phase_ == Phase::sending && !closed_) {
        phase_due_ = now + SEND_TIMEOUT;
        arm();
    }
}

void Connection::wait_for_memory(MemoryNeed need, std::function<void()> ready) {
    auto resume = [this, owner = owner_.lock(), ready = std::move(ready)]() mutable {
        // On the thread that made room: only hand over.
        boost::asio::post(executor_, [this, owner = std::move(owner), ready = std::move(ready)] {
            memory_wait_.done();
            if (!closed_) {
                ready();
                return;
            }
            // Closed meanwhile: the room it was called for goes to those waiting behind it.
            client_memory().wake();
        });
    };
    if (!memory_wait_.start(client_memory(), need.more, need.total, resume)) {
        resume();
        return;
    }
    reclaim(Clock::now());
}

void Connection::abort() noexcept {
    if (closed_) return;
    boost::system::error_code ignored;
    socket_.set_option(boost::asio::socket_base::linger(true, 0), ignored);
    // Under Wine a write still pending keeps the socket alive past closesocket, so the reset never
    // reaches the client: the pending operations go first.
    socket_.cancel(ignored);
    close();
}

void Connection::close() noexcept {
    if (closed_) return;
    closed_ = true;
    // Before the socket goes: work must not look at a descriptor that may be reused.
    if (work_) work_->requested = true;
    work_.reset();
    if (cancel_) std::exchange(cancel_, nullptr)();
    deadline_.stop();
    memory_wait_.reset();
    boost::system::error_code ignored;
    socket_.shutdown(Socket::shutdown_both, ignored);
    socket_.close(ignored);
    ticket_.reset();
}

}  // namespace zerlo
