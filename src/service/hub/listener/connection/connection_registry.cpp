#include "service/hub/listener/connection/connection_registry.h"

#include <algorithm>
#include <atomic>
#include <utility>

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
// request (a newcomer's request may be on its way); work last.
int rank(Activity activity) noexcept {
    switch (activity) {
        case Activity::idle: return 0;
        case Activity::opening:
        case Activity::receiving:
        case Activity::sending: return 1;
        case Activity::working: return 2;
    }
    return 2;
}

// Under the lock: marks the entry to go first and returns its closer (empty when it has none yet;
// set_closer then calls it).
std::function<void()> choose_and_evict(ConnectionRegistry::Shared& shared) {
    ConnectionTicket::Entry* chosen = nullptr;
    EvictionCandidate best;
    for (ConnectionTicket::Entry* entry : shared.entries) {
        const EvictionCandidate candidate = candidate_of(*entry);
        if (candidate.evicted) continue;
        if (chosen == nullptr || evicts_before(candidate, best)) {
            chosen = entry;
            best = candidate;
        }
    }
    if (chosen == nullptr) return {};
    chosen->evicted = true;
    ++shared.evicted;
    return chosen->closer ? chosen->closer : std::function<void()>([] {});
}

}  // namespace

bool evicts_before(const EvictionCandidate& a, const EvictionCandidate& b) noexcept {
    if (a.evicted != b.evicted) return !a.evicted;
    if (rank(a.activity) != rank(b.activity)) return rank(a.activity) < rank(b.activity);
    // Idle and working connections by when they began; the others by when they last moved a byte
    // (a reply read at a steady pace keeps moving).
    return rank(a.activity) == 1 ? a.progress < b.progress : a.since < b.since;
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
        if (shared_->entries.size() - shared_->evicted >= shared_->cap) close_chosen = choose_and_evict(*shared_);
        entry->index = shared_->entries.size();
        shared_->entries.push_back(entry.get());
    }
    if (close_chosen) close_chosen();
    return ConnectionTicket(std::move(entry));
}

bool ConnectionRegistry::evict_one() {
    std::function<void()> close_chosen;
    {
        const std::lock_guard lock(shared_->mutex);
        close_chosen = choose_and_evict(*shared_);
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
