#pragma once
// One account for the memory that clients make the service hold, over all connections and
// streams together. A holder reserves bytes before it keeps them and gives them back when it lets
// go (a reservation returns its bytes when destroyed). A holder that finds no room stops taking
// input and asks to be called back once room has appeared.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

namespace zerlo {

class MemoryBudget;

// Bytes counted in a budget, returned when it is destroyed or reset. Move-only.
class MemoryReservation {
public:
    MemoryReservation() = default;
    explicit MemoryReservation(MemoryBudget& budget) noexcept : budget_(&budget) {}
    ~MemoryReservation() { reset(); }
    MemoryReservation(MemoryReservation&& other) noexcept;
    MemoryReservation& operator=(MemoryReservation&& other) noexcept;
    MemoryReservation(const MemoryReservation&) = delete;
    MemoryReservation& operator=(const MemoryReservation&) = delete;

    std::size_t bytes() const noexcept { return bytes_; }
    // Makes the reservation `total` bytes. Growing needs room in the budget: false leaves the
    // reservation as it was. Shrinking always succeeds.
    bool resize(std::size_t total) noexcept;
    void reset() noexcept { resize(0); }

private:
    MemoryBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
};

class MemoryBudget {
public:
    using Ticket = std::uint64_t;

    // `limit` bytes in all; the last `headroom` of them only for holders of at most `small`
    // bytes. `released` (may be empty) is called after larger amounts have been given back.
    MemoryBudget(std::size_t limit, std::size_t headroom, std::size_t small,
                 std::function<void()> released = {}) noexcept;
    ~MemoryBudget();
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // A reservation of `bytes`, or an empty one when they do not fit (check bytes()).
    MemoryReservation reserve(std::size_t bytes) noexcept;
    std::size_t used() const noexcept { return used_.load(); }
    std::size_t limit() const noexcept { return limit_; }
    // Whether a holder of `total` bytes could take `more` now.
    bool fits(std::size_t more, std::size_t total) const noexcept;

    // Calls `ready` once a holder of `total` bytes could take `more` (nothing is reserved for it:
    // it tries again). Returns 0 without calling when they fit already. `ready` runs on the thread
    // that made room and must only hand the work over (post it to its owner's worker).
    Ticket when_room(std::size_t more, std::size_t total, std::function<void()> ready);
    // Forgets a wait; nothing happens when its callback has been called already.
    void cancel(Ticket ticket) noexcept;
    // Calls the waiters that the room fits now. For a holder called back that took none of the
    // room it was called for (its client left meanwhile): those behind it have their turn.
    void wake() noexcept;
    std::size_t waiting() const noexcept { return waiting_.load(); }

private:
    friend class MemoryReservation;
    bool take(std::size_t more, std::size_t total) noexcept;
    void give_back(std::size_t bytes) noexcept;
    std::size_t cap(std::size_t total) const noexcept { return total <= small_ ? limit_ : limit_ - headroom_; }

    struct Waiter {
        Ticket ticket;
        std::size_t more;
        std::size_t total;
        std::function<void()> ready;
    };

    const std::size_t limit_;
    const std::size_t headroom_;
    const std::size_t small_;
    const std::function<void()> released_;
    std::atomic<std::size_t> used_{0};
    std::atomic<std::size_t> waiting_{0};
    std::atomic<std::size_t> given_back_{0};  // since `released_` was last called
    std::mutex mutex_;                        // guards the waiters
    std::list<Waiter> waiters_;
    Ticket next_ticket_ = 1;
};

// Memory a paused holder waits for: `more` bytes for a holder of `total` (MemoryBudget::fits).
struct MemoryNeed {
    std::size_t more = 0;
    std::size_t total = 0;
};

// A holder's wait for room, forgotten when this is destroyed or reset.
class MemoryWait {
public:
    MemoryWait() = default;
    ~MemoryWait() { reset(); }
    MemoryWait(const MemoryWait&) = delete;
    MemoryWait& operator=(const MemoryWait&) = delete;

    // MemoryBudget::when_room; false (and no call) when the bytes fit already.
    bool start(MemoryBudget& budget, std::size_t more, std::size_t total, std::function<void()> ready);
    // The callback came: no wait is under way any more.
    void done() noexcept { ticket_ = 0; }
    bool active() const noexcept { return ticket_ != 0; }
    void reset() noexcept;

private:
    MemoryBudget* budget_ = nullptr;
    MemoryBudget::Ticket ticket_ = 0;
};

// The process-wide budget for clients (CLIENT_MEMORY_BUDGET), made on first use, never destroyed.
MemoryBudget& client_memory();

}  // namespace zerlo
