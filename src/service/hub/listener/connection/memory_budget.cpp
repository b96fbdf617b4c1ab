/*
 * Counts bytes against one limit in an atomic total, so taking and giving back need no lock while
 * nobody waits; the mutex guards the waiters. A MemoryReservation grows through take and shrinks
 * through give_back, which also wakes the waiters that the freed room now fits. A refused holder
 * queues with when_room, which MemoryWait wraps, and must try again once called, because the call
 * reserves nothing for it.
 */
#include "service/hub/listener/connection/memory_budget.h"

#include <utility>
#include <vector>

#include "service/hub/limits.h"
#include "service/hub/platform/free_memory.h"

namespace zerlo {

// The source is left with zero bytes, so its destructor gives nothing back and the bytes stay
// counted once.
MemoryReservation::MemoryReservation(MemoryReservation&& other) noexcept
    : budget_(other.budget_), bytes_(std::exchange(other.bytes_, 0)) {}

MemoryReservation& MemoryReservation::operator=(MemoryReservation&& other) noexcept {
    if (this != &other) {
        reset();
        budget_ = other.budget_;
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

bool MemoryReservation::resize(std::size_t total) noexcept {
    // Also lets a reservation without a budget be reset: zero to zero succeeds before the budget
    // is looked at.
    if (total == bytes_) return true;
    if (budget_ == nullptr) return false;
    if (total > bytes_) {
        if (!budget_->take(total - bytes_, total)) return false;
    } else {
        budget_->give_back(bytes_ - total);
    }
    bytes_ = total;
    return true;
}

MemoryBudget::MemoryBudget(std::size_t limit, std::size_t headroom, std::size_t small,
                           std::function<void()> released) noexcept
    : limit_(limit), headroom_(headroom < limit ? headroom : limit), small_(small), released_(std::move(released)) {}

MemoryBudget::~MemoryBudget() = default;

MemoryReservation MemoryBudget::reserve(std::size_t bytes) noexcept {
    MemoryReservation reservation(*this);
    reservation.resize(bytes);
    return reservation;
}

bool MemoryBudget::fits(std::size_t more, std::size_t total) const noexcept {
    const std::size_t bound = cap(total);
    return more <= bound && used_.load() <= bound - more;
}

// Holders above small_ bytes must leave the headroom free: with a limit of 100, a headroom of 20
// and 70 used, such a holder asking for 15 more is refused (70 > 80 - 15). Subtracting from the
// bound, not adding to the total, keeps a huge request from overflowing.
bool MemoryBudget::take(std::size_t more, std::size_t total) noexcept {
    const std::size_t bound = cap(total);
    std::size_t current = used_.load();
    do {
        if (more > bound || current > bound - more) return false;
    } while (!used_.compare_exchange_weak(current, current + more));
    return true;
}

void MemoryBudget::give_back(std::size_t bytes) noexcept {
    const std::size_t now = used_.fetch_sub(bytes) - bytes;
    if (released_) {
        const std::size_t given = given_back_.fetch_add(bytes) + bytes;
        // When several threads cross the threshold together, the exchange lets the one that finds
        // a non-zero count call released_; those that find zero skip it.
        if ((given >= MEMORY_TRIM_STEP || (now == 0 && given >= small_)) && given_back_.exchange(0) != 0) {
            released_();
        }
    }
    wake();
}

void MemoryBudget::wake() noexcept {
    if (waiting_.load() == 0) return;
    // Wakes the waiters that the room now fits, in order; each tries again on its own worker.
    std::vector<std::function<void()>> ready;
    {
        std::lock_guard lock(mutex_);
        // Room offered in this pass counts as used: with a bound of 100 and 60 used, a waiter for
        // 30 raises this to 90, so one for 20 behind it stays queued.
        std::size_t promised = used_.load();
        for (auto it = waiters_.begin(); it != waiters_.end();) {
            const std::size_t bound = cap(it->total);
            if (it->more <= bound && promised <= bound - it->more) {
                promised += it->more;
                ready.push_back(std::move(it->ready));
                it = waiters_.erase(it);
                waiting_.fetch_sub(1);
            } else {
                ++it;
            }
        }
    }
    // Called with the mutex free: a callback that came back to when_room or cancel would otherwise
    // deadlock.
    for (auto& call : ready) call();
}

MemoryBudget::Ticket MemoryBudget::when_room(std::size_t more, std::size_t total, std::function<void()> ready) {
    std::lock_guard lock(mutex_);
    // Counted before the look at the room: a release from now on sees this waiter.
    waiting_.fetch_add(1);
    if (fits(more, total)) {
        waiting_.fetch_sub(1);
        return 0;
    }
    const Ticket ticket = next_ticket_++;
    waiters_.push_back(Waiter{ticket, more, total, std::move(ready)});
    return ticket;
}

void MemoryBudget::cancel(Ticket ticket) noexcept {
    if (ticket == 0) return;
    std::function<void()> dropped;  // destroyed after the lock: it may own a holder
    {
        std::lock_guard lock(mutex_);
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
            if (it->ticket == ticket) {
                dropped = std::move(it->ready);
                waiters_.erase(it);
                waiting_.fetch_sub(1);
                break;
            }
        }
    }
}

bool MemoryWait::start(MemoryBudget& budget, std::size_t more, std::size_t total, std::function<void()> ready) {
    // An earlier wait is forgotten first, so one MemoryWait has at most one callback queued.
    reset();
    budget_ = &budget;
    ticket_ = budget.when_room(more, total, std::move(ready));
    return ticket_ != 0;
}

void MemoryWait::reset() noexcept {
    if (ticket_ != 0 && budget_ != nullptr) budget_->cancel(ticket_);
    ticket_ = 0;
}

MemoryBudget& client_memory() {
    // Never destroyed: holders on any thread may give bytes back while the process exits.
    static MemoryBudget* budget = [] {
        configure_allocator();
        return new MemoryBudget(CLIENT_MEMORY_BUDGET, CLIENT_MEMORY_HEADROOM, CLIENT_MEMORY_SMALL, return_free_memory);
    }();
    return *budget;
}

}  // namespace zerlo
