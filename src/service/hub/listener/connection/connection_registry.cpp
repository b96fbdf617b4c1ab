#include "service/hub/listener/connection/connection_registry.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "service/hub/limits.h"

namespace zerlo {

using Clock = std::chrono::steady_clock;

struct ConnectionRegistry::Shared {
    std::size_t cap = 1;
    mutable std::mutex mutex;
    std::vector<ConnectionTicket::Entry*> entries;  // each entry takes itself out before it goes
    std::size_t evicted = 0;                        // entries chosen and not yet gone
};

struct ConnectionTicket::Entry {
    std::shared_ptr<ConnectionRegistry::Shared> shared;
    // Written by the connection, read by whoever chooses.
    std::atomic<Activity> activity{Activity::opening};
    std::atomic<Clock::rep> since{0};
    std::atomic<Clock::rep> progress{0};
    // Under the registry's lock.
    std::size_t index = 0;
    std::function<void()> closer;
    bool evicted = false;
};

namespace {

Clock::time_point load_time(const std::atomic<Clock::rep>& at) noexcept {
    return Clock::time_point(Clock::duration(at.load(std::memory_order_relaxed)));
}

EvictionCandidate candidate_of(const ConnectionTicket::Entry& entry) noexcept {
    return {entry.activity.load(std::memory_order_relaxed), load_time(entry.since), load_time(entry.progress),
            entry.evicted};
}

// Idle first; then those that wait on their client in the middle of an exchange or for its first
// request (a newcomer's request may be on its way), a stalled reply among them; then replies being
// read; work last.
int rank(const EvictionCandidate& candidate, Clock::time_point now) noexcept {
    switch (candidate.activity) {
        case Activity::idle: return 0;
        case Activity::opening:
        case Activity::receiving: return 1;
        case Activity::sending: return candidate.progress + REPLY_STALL_LIMIT <= now ? 1 : 2;
        case Activity::working: return 3;
    }
    return 3;
}

// Under the lock: the entry that goes first, or null when every one is being closed already.
ConnectionTicket::Entry* choose(const ConnectionRegistry::Shared& shared, Clock::time_point now) {
    ConnectionTicket::Entry* chosen = nullptr;
    EvictionCandidate best;
    for (ConnectionTicket::Entry* entry : shared.entries) {
        const EvictionCandidate candidate = candidate_of(*entry);
        if (candidate.evicted) continue;
        if (chosen == nullptr || evicts_before(candidate, best, now)) {
            chosen = entry;
            best = candidate;
        }
    }
    return chosen;
}

// Under the lock: marks the entry as being closed and returns its closer (empty when it has none
// yet; set_closer then calls it).
std::function<void()> evict(ConnectionRegistry::Shared& shared, ConnectionTicket::Entry& entry) {
    entry.evicted = true;
    ++shared.evicted;
    return entry.closer ? entry.closer : std::function<void()>([] {});
}

std::function<void()> choose_and_evict(ConnectionRegistry::Shared& shared, Clock::time_point now) {
    ConnectionTicket::Entry* chosen = choose(shared, now);
    return chosen != nullptr ? evict(shared, *chosen) : std::function<void()>();
}

}  // namespace

bool evicts_before(const EvictionCandidate& a, const EvictionCandidate& b, Clock::time_point now) noexcept {
    if (a.evicted != b.evicted) return !a.evicted;
    const int rank_a = rank(a, now);
    const int rank_b = rank(b, now);
    if (rank_a != rank_b) return rank_a < rank_b;
    // Idle and working connections by when they began; the others by when they last moved a byte.
    return rank_a == 0 || rank_a == 3 ? a.since < b.since : a.progress < b.progress;
}

ConnectionTicket& ConnectionTicket::operator=(ConnectionTicket&& other) noexcept {
    if (this != &other) {
        reset();
        entry_ = std::move(other.entry_);
    }
    return *this;
}

ConnectionTicket::~ConnectionTicket() { reset(); }

void ConnectionTicket::reset() noexcept {
    if (!entry_) return;
    ConnectionRegistry::Shared& shared = *entry_->shared;
    {
        const std::lock_guard lock(shared.mutex);
        auto& entries = shared.entries;
        entries[entry_->index] = entries.back();
        entries[entry_->index]->index = entry_->index;
        entries.pop_back();
        if (entry_->evicted) --shared.evicted;
    }
    entry_.reset();
}

void ConnectionTicket::set_closer(std::function<void()> closer) {
    if (!entry_) return;
    bool chosen = false;
    {
        const std::lock_guard lock(entry_->shared->mutex);
        entry_->closer = closer;
        chosen = entry_->evicted;
    }
    if (chosen && closer) closer();
}

void ConnectionTicket::mark(Activity activity, Clock::time_point now) {
    if (!entry_) return;
    if (entry_->activity.exchange(activity, std::memory_order_relaxed) != activity) {
        entry_->since.store(now.time_since_epoch().count(), std::memory_order_relaxed);
        entry_->progress.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    }
}

void ConnectionTicket::progressed(Clock::time_point now) noexcept {
    if (entry_) entry_->progress.store(now.time_since_epoch().count(), std::memory_order_relaxed);
}

bool ConnectionTicket::reprieve(Clock::time_point now) {
    if (!entry_) return false;
    ConnectionRegistry::Shared& shared = *entry_->shared;
    std::function<void()> close_instead;
    {
        const std::lock_guard lock(shared.mutex);
        // A closer may run twice (a connection chosen before it had one): once it stayed, it stays.
        if (!entry_->evicted) return true;
        if (rank(candidate_of(*entry_), now) < 2) return false;
        entry_->evicted = false;
        --shared.evicted;
        // The room it was to make is still owed: whoever goes first now makes it, this one again
        // only when every other is being closed or goes after it.
        if (shared.entries.size() - shared.evicted > shared.cap) {
            ConnectionTicket::Entry* chosen = choose(shared, now);
            close_instead = evict(shared, *chosen);
            if (chosen == entry_.get()) return false;
        }
    }
    if (close_instead) close_instead();
    return true;
}

ConnectionRegistry::ConnectionRegistry(std::size_t cap) : shared_(std::make_shared<Shared>()) {
    shared_->cap = std::max<std::size_t>(1, cap);
}

ConnectionTicket ConnectionRegistry::admit(Clock::time_point now) {
    auto entry = std::make_shared<ConnectionTicket::Entry>();
    entry->shared = shared_;
    entry->since.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    entry->progress.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    std::function<void()> close_chosen;
    {
        const std::lock_guard lock(shared_->mutex);
        if (shared_->entries.size() - shared_->evicted >= shared_->cap) close_chosen = choose_and_evict(*shared_, now);
        entry->index = shared_->entries.size();
        shared_->entries.push_back(entry.get());
    }
    if (close_chosen) close_chosen();
    return ConnectionTicket(std::move(entry));
}

bool ConnectionRegistry::evict_one(Clock::time_point now) {
    std::function<void()> close_chosen;
    {
        const std::lock_guard lock(shared_->mutex);
        close_chosen = choose_and_evict(*shared_, now);
    }
    if (!close_chosen) return false;
    close_chosen();
    return true;
}

namespace {

std::size_t evict_stalled(ConnectionRegistry::Shared& shared, Clock::time_point before) {
    std::vector<std::function<void()>> closers;
    {
        const std::lock_guard lock(shared.mutex);
        for (ConnectionTicket::Entry* entry : shared.entries) {
            const EvictionCandidate candidate = candidate_of(*entry);
            if (candidate.evicted || candidate.activity != Activity::sending || candidate.progress >= before) continue;
            entry->evicted = true;
            ++shared.evicted;
            if (entry->closer) closers.push_back(entry->closer);
        }
    }
    for (auto& closer : closers) closer();
    return closers.size();
}

}  // namespace

std::size_t ConnectionRegistry::evict_stalled_senders(Clock::time_point before) {
    return evict_stalled(*shared_, before);
}

void ConnectionTicket::reclaim_from_stalled(Clock::time_point before) {
    if (entry_) evict_stalled(*entry_->shared, before);
}

std::size_t ConnectionRegistry::cap() const noexcept { return shared_->cap; }

std::size_t ConnectionRegistry::open() const {
    const std::lock_guard lock(shared_->mutex);
    return shared_->entries.size() - shared_->evicted;
}

}  // namespace zerlo
