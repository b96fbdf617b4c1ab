#include "service/hub/listener/connection/connection_registry.h"

#include "service/hub/limits.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace zerlo {

using Clock = std::chrono::steady_clock;

namespace {

// A lookup slower than this (a system that lists every connection of the machine to find one)
// pauses lookups for LOOKUP_PAUSE_FACTOR times as long: they then take at most about a tenth of
// the accept loop's time, and the connections admitted meanwhile are looked up together next time.
constexpr Clock::duration SLOW_LOOKUP = std::chrono::milliseconds(1);
constexpr int LOOKUP_PAUSE_FACTOR = 10;
// The lookup thread ends after this long without a lookup; the next one starts another.
constexpr auto LOOKUP_THREAD_IDLE = std::chrono::seconds(5);

// Connections whose user is to be looked up, named by their entries' serials.
struct Pending {
    std::vector<std::uint64_t> serials;
    std::vector<PeerEndpoints> peers;
};

}  // namespace

struct ConnectionRegistry::Shared {
    std::size_t cap = 1;
    PeerUserLookup lookup;
    mutable std::mutex mutex;
    std::uint64_t serials = 0;                      // names entries across a lookup made outside the lock
    std::atomic<Clock::rep> lookups_resume{0};      // no lookup before this time (real, not an admit's)
    std::vector<ConnectionTicket::Entry*> entries;  // each entry takes itself out before it goes
    std::size_t evicted = 0;                        // entries chosen and not yet gone
    // Entries not chosen, by user ("" for unknown): kept as entries change, so that choosing
    // at the cap hashes no key per entry.
    std::unordered_map<PeerUser, std::size_t> held;
    // What the lookup thread is given, under the lock.
    Clock::duration lookup_wait{};
    std::condition_variable lookup_wake;  // a batch was handed over, or the registry goes
    std::condition_variable lookup_done;  // a batch's users were recorded
    std::optional<Pending> batch;         // handed over, not yet taken
    bool looking = false;                 // a batch is handed over or being looked up
    std::uint64_t batches_done = 0;
    bool stopping = false;
    std::thread thread;  // started for a lookup; joined by the registry
    bool thread_running = false;
};

struct ConnectionTicket::Entry {
    std::shared_ptr<ConnectionRegistry::Shared> shared;
    // Written by the connection, read by whoever chooses.
    std::atomic<Activity> activity{Activity::opening};
    std::atomic<Clock::rep> since{0};
    std::atomic<Clock::rep> progress{0};
    // Under the registry's lock.
    std::uint64_t serial = 0;
    PeerEndpoints peer;
    bool looked_up = false;
    PeerUser user;  // empty: unknown (not looked up yet, or the lookup failed)
    std::size_t index = 0;
    std::function<void()> closer;
    bool evicted = false;
};

namespace {

Clock::time_point load_time(const std::atomic<Clock::rep>& at) noexcept {
    return Clock::time_point(Clock::duration(at.load(std::memory_order_relaxed)));
}

// A new connection is as good as receiving for a moment, so that newcomers do not evict each other
// before they could send; one that keeps silent is idle since it was accepted.
EvictionCandidate candidate_of(const ConnectionTicket::Entry& entry, Clock::time_point now) noexcept {
    EvictionCandidate candidate{entry.activity.load(std::memory_order_relaxed), load_time(entry.since),
                                load_time(entry.progress), entry.evicted};
    if (candidate.activity == Activity::opening) {
        candidate.activity = now - candidate.since < NEW_CONNECTION_GRACE ? Activity::receiving : Activity::idle;
    }
    return candidate;
}

// Idle first, then those that wait on their client in the middle of an exchange, work last.
int rank(Activity activity) noexcept {
    switch (activity) {
        case Activity::opening:
        case Activity::idle: return 0;
        case Activity::receiving:
        case Activity::sending: return 1;
        case Activity::working: return 2;
    }
    return 2;
}

// Idle and working connections by when they began; the others by when they last moved a byte.
Clock::time_point key(const EvictionCandidate& candidate) noexcept {
    return rank(candidate.activity) == 1 ? candidate.progress : candidate.since;
}

std::size_t open_count(const ConnectionRegistry::Shared& shared) noexcept {
    return shared.entries.size() - shared.evicted;
}

// Under the lock: an entry not chosen starts or stops counting for its user.
void hold(ConnectionRegistry::Shared& shared, const PeerUser& user) { ++shared.held[user]; }
void release(ConnectionRegistry::Shared& shared, const PeerUser& user) {
    const auto it = shared.held.find(user);
    if (it != shared.held.end() && --it->second == 0) shared.held.erase(it);
}

// Under the lock: marks the entry to go first and returns its closer (empty when it has none yet;
// set_closer then calls it). `newcomer`, already counted for its user, is not chosen.
std::function<void()> choose_and_evict(ConnectionRegistry::Shared& shared, const ConnectionTicket::Entry* newcomer) {
    std::size_t most = 0;
    for (const auto& [user, count] : shared.held) most = std::max(most, count);
    // Usually one user holds the most: entries are then compared with its key alone.
    std::vector<std::string_view> most_held;
    for (const auto& [user, count] : shared.held) {
        if (count == most) most_held.emplace_back(user);
    }
    const auto holds_most = [&](const ConnectionTicket::Entry& entry) {
        return std::find(most_held.begin(), most_held.end(), std::string_view(entry.user)) != most_held.end();
    };

    ConnectionTicket::Entry* chosen = nullptr;
    EvictionCandidate best;
    const Clock::time_point now = Clock::now();
    for (ConnectionTicket::Entry* entry : shared.entries) {
        if (entry->evicted || entry == newcomer || !holds_most(*entry)) continue;
        const EvictionCandidate candidate = candidate_of(*entry, now);
        if (chosen == nullptr || evicts_before(candidate, best)) {
            chosen = entry;
            best = candidate;
        }
    }
    if (chosen == nullptr) return {};
    chosen->evicted = true;
    ++shared.evicted;
    release(shared, chosen->user);
    return chosen->closer ? chosen->closer : std::function<void()>([] {});
}

// Under the lock: the connections still open whose user was never looked up.
Pending not_looked_up(const ConnectionRegistry::Shared& shared) {
    Pending pending;
    for (const ConnectionTicket::Entry* entry : shared.entries) {
        if (entry->looked_up || entry->evicted) continue;
        pending.serials.push_back(entry->serial);
        pending.peers.push_back(entry->peer);
    }
    return pending;
}

void run_lookups(ConnectionRegistry::Shared& shared);

// Under the lock: a lookup thread is running, started if none was; false when none can be.
bool lookup_thread(ConnectionRegistry::Shared& shared) {
    if (shared.thread_running) return true;
    // An ended one has let the lock go for good: joining it does not wait on us.
    if (shared.thread.joinable()) shared.thread.join();
    try {
        shared.thread = std::thread([&shared] { run_lookups(shared); });
    } catch (const std::system_error&) {
        return false;  // no thread to spare now: these users stay unknown
    }
    shared.thread_running = true;
    return true;
}

// Under the lock: hands the connections never looked up to the lookup thread, unless one is under
// way or lookups are paused, and waits for their users at most `lookup_wait`: a lookup that takes
// longer ends on its own and records what it found then.
void look_up_pending(ConnectionRegistry::Shared& shared, std::unique_lock<std::mutex>& lock) {
    if (!shared.lookup || shared.looking || Clock::now().time_since_epoch().count() < shared.lookups_resume.load()) {
        return;
    }
    Pending pending = not_looked_up(shared);
    if (pending.serials.empty() || !lookup_thread(shared)) return;
    shared.batch = std::move(pending);
    shared.looking = true;
    const std::uint64_t awaited = shared.batches_done + 1;
    shared.lookup_wake.notify_one();
    shared.lookup_done.wait_for(lock, shared.lookup_wait, [&] { return shared.batches_done >= awaited; });
}

// Outside the lock.
std::vector<Expected<PeerUser, std::uint32_t>> timed_lookup(ConnectionRegistry::Shared& shared,
                                                            std::span<const PeerEndpoints> peers) {
    const Clock::time_point began = Clock::now();
    auto found = shared.lookup(peers);
    const Clock::time_point ended = Clock::now();
    if (ended - began > SLOW_LOOKUP) {
        shared.lookups_resume.store((ended + LOOKUP_PAUSE_FACTOR * (ended - began)).time_since_epoch().count());
    }
    return found;
}

PeerUser user_of(const Expected<PeerUser, std::uint32_t>& found) { return found ? *found : PeerUser(); }

// Under the lock: what the lookup found, for the entries still there.
void record_users(ConnectionRegistry::Shared& shared, const Pending& pending,
                  const std::vector<Expected<PeerUser, std::uint32_t>>& found) {
    std::unordered_map<std::uint64_t, std::size_t> at;
    at.reserve(pending.serials.size());
    for (std::size_t i = 0; i < pending.serials.size() && i < found.size(); ++i) at[pending.serials[i]] = i;
    for (ConnectionTicket::Entry* entry : shared.entries) {
        if (entry->looked_up) continue;
        const auto it = at.find(entry->serial);
        if (it == at.end()) continue;
        entry->looked_up = true;
        if (!entry->evicted) release(shared, entry->user);
        entry->user = user_of(found[it->second]);
        if (!entry->evicted) hold(shared, entry->user);
    }
}

// The lookup thread: one batch at a time, its users recorded for the entries still there.
void run_lookups(ConnectionRegistry::Shared& shared) {
    std::unique_lock lock(shared.mutex);
    for (;;) {
        if (!shared.lookup_wake.wait_for(lock, LOOKUP_THREAD_IDLE, [&] { return shared.stopping || shared.batch; }) ||
            shared.stopping) {
            shared.thread_running = false;
            return;
        }
        Pending pending = std::move(*shared.batch);
        shared.batch.reset();
        lock.unlock();
        const auto found = timed_lookup(shared, pending.peers);
        lock.lock();
        record_users(shared, pending, found);
        shared.looking = false;
        ++shared.batches_done;
        shared.lookup_done.notify_all();
    }
}

}  // namespace

bool evicts_before(const EvictionCandidate& a, const EvictionCandidate& b) noexcept {
    if (a.evicted != b.evicted) return !a.evicted;
    if (rank(a.activity) != rank(b.activity)) return rank(a.activity) < rank(b.activity);
    return key(a) < key(b);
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
        if (entry_->evicted) {
            --shared.evicted;
        } else {
            release(shared, entry_->user);
        }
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

ConnectionRegistry::ConnectionRegistry(std::size_t cap, PeerUserLookup lookup, Clock::duration lookup_wait)
    : shared_(std::make_shared<Shared>()) {
    shared_->cap = std::max<std::size_t>(1, cap);
    shared_->lookup = std::move(lookup);
    shared_->lookup_wait = lookup_wait;
}

ConnectionRegistry::~ConnectionRegistry() {
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
    }
    shared_->lookup_wake.notify_all();
    if (shared_->thread.joinable()) shared_->thread.join();
}

ConnectionTicket ConnectionRegistry::admit(const PeerEndpoints& peer, Clock::time_point now) {
    auto entry = std::make_shared<ConnectionTicket::Entry>();
    entry->shared = shared_;
    entry->peer = peer;
    entry->since.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    entry->progress.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    std::function<void()> close_chosen;
    {
        std::unique_lock lock(shared_->mutex);
        // The newcomer counts for its user from here on, unknown until looked up.
        entry->serial = ++shared_->serials;
        entry->index = shared_->entries.size();
        shared_->entries.push_back(entry.get());
        hold(*shared_, entry->user);
        if (open_count(*shared_) > shared_->cap) look_up_pending(*shared_, lock);
        // Connections may have left while the lock was released for the lookup.
        if (open_count(*shared_) > shared_->cap) close_chosen = choose_and_evict(*shared_, entry.get());
    }
    if (close_chosen) close_chosen();
    return ConnectionTicket(std::move(entry));
}

bool ConnectionRegistry::evict_one() {
    std::function<void()> close_chosen;
    {
        std::unique_lock lock(shared_->mutex);
        look_up_pending(*shared_, lock);
        close_chosen = choose_and_evict(*shared_, nullptr);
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
            const EvictionCandidate candidate = candidate_of(*entry, Clock::now());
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
    return open_count(*shared_);
}

}  // namespace zerlo
