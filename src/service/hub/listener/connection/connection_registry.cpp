#include "service/hub/listener/connection/connection_registry.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "service/hub/limits.h"

namespace zerlo {

using Clock = std::chrono::steady_clock;

struct ConnectionRegistry::Shared {
    std::size_t cap = 1;
    mutable std::mutex mutex;
    std::vector<ConnectionTicket::Entry*> entries;         // each entry takes itself out before it goes
    std::size_t evicted = 0;                               // entries chosen and not yet gone
    std::unordered_map<PeerUser, std::uint32_t> user_ids;  // from 1 on; one per local user ever seen
    UserShares shares;                                     // entries not chosen, by user
    PeerUserLookup lookup;
    std::atomic<Clock::rep> next_lookup{0};  // no lookup before
    std::uint64_t serials = 0;               // the last one given
    std::size_t unasked = 0;                 // entries whose user was never looked up
    std::condition_variable closed;          // a chosen entry left
    // Users whose connections were ended for resetting work, until when their newcomers are held
    // back (CALMED_USER_MEMORY after the last such end).
    std::unordered_map<std::uint32_t, Clock::time_point> calmed;
    std::atomic<bool> any_calmed{false};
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
    PeerEndpoints ends;
    std::uint64_t serial = 0;  // names the entry across a lookup made outside the lock
    std::uint32_t user = 0;    // unknown until looked up, and if the lookup failed
    bool asked = false;        // its user was (or is being) looked up
    bool held_back = false;    // its user was calmed when it was admitted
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

// Under the lock: an entry not chosen counts for its user's share, or stops counting.
void hold(ConnectionRegistry::Shared& shared, const ConnectionTicket::Entry& entry) {
    ++shared.shares.held[entry.user];
}
void release(ConnectionRegistry::Shared& shared, const ConnectionTicket::Entry& entry) {
    --shared.shares.held[entry.user];
}

// Under the lock: the entry of `user` (0: unknown; absent: anyone's) that goes first, or null
// when none is left.
ConnectionTicket::Entry* choose_from(const ConnectionRegistry::Shared& shared, std::optional<std::uint32_t> user,
                                     Clock::time_point now) {
    ConnectionTicket::Entry* chosen = nullptr;
    EvictionCandidate best;
    for (ConnectionTicket::Entry* entry : shared.entries) {
        if (user && entry->user != *user) continue;
        const EvictionCandidate candidate = candidate_of(*entry);
        if (candidate.evicted) continue;
        if (chosen == nullptr || evicts_before(candidate, best, now)) {
            chosen = entry;
            best = candidate;
        }
    }
    return chosen;
}

// Under the lock: the entry that goes first, or null when every one is being closed already.
ConnectionTicket::Entry* choose(const ConnectionRegistry::Shared& shared, Clock::time_point now) {
    const std::uint32_t user = user_to_evict_from(shared.shares);
    ConnectionTicket::Entry* chosen = choose_from(shared, user, now);
    return chosen != nullptr ? chosen : choose_from(shared, std::nullopt, now);
}

// Under the lock: marks the entry as being closed and returns its closer (empty when it has none
// yet; set_closer then calls it).
std::function<void()> evict(ConnectionRegistry::Shared& shared, ConnectionTicket::Entry& entry) {
    entry.evicted = true;
    ++shared.evicted;
    release(shared, entry);
    return entry.closer ? entry.closer : std::function<void()>([] {});
}

std::function<void()> choose_and_evict(ConnectionRegistry::Shared& shared, Clock::time_point now) {
    ConnectionTicket::Entry* chosen = choose(shared, now);
    return chosen != nullptr ? evict(shared, *chosen) : std::function<void()>();
}

std::uint32_t user_id(ConnectionRegistry::Shared& shared, PeerUser user) {
    const auto [it, added] = shared.user_ids.try_emplace(std::move(user), 0);
    if (added) {
        it->second = static_cast<std::uint32_t>(shared.shares.held.size());
        shared.shares.held.push_back(0);
    }
    return it->second;
}

// Once half the cap is open, the users of the newcomer and of connections never asked about,
// looked up outside the lock; what is found is recorded for the entries still there, and the
// newcomer's user set before it is registered.
void look_up_users(ConnectionRegistry::Shared& shared, ConnectionTicket::Entry& newcomer, Clock::time_point now) {
    if (!shared.lookup.find || now.time_since_epoch().count() < shared.next_lookup.load(std::memory_order_relaxed))
        return;
    std::vector<std::uint64_t> serials;  // 0: the newcomer
    std::vector<PeerEndpoints> ends;
    {
        const std::lock_guard lock(shared.mutex);
        if (2 * (shared.entries.size() - shared.evicted + 1) < shared.cap) return;
        for (ConnectionTicket::Entry* entry : shared.entries) {
            if (shared.unasked == 0) break;
            if (entry->asked) continue;
            entry->asked = true;
            --shared.unasked;
            // An end the system would not tell (read after the client left) stays unknown.
            if (entry->ends.peer_port == 0) continue;
            serials.push_back(entry->serial);
            ends.push_back(entry->ends);
        }
    }
    newcomer.asked = true;
    if (newcomer.ends.peer_port != 0) {
        serials.push_back(0);
        ends.push_back(newcomer.ends);
    }
    if (ends.empty()) return;
    const auto began = Clock::now();
    const auto found = shared.lookup.find(ends);
    if (shared.lookup.lists_every_connection) {
        const auto took = Clock::now() - began;
        const auto paused_until = now + LOOKUP_PAUSE_FACTOR * took;
        shared.next_lookup.store(paused_until.time_since_epoch().count(), std::memory_order_relaxed);
    }
    std::unordered_map<std::uint64_t, std::size_t> asked;
    asked.reserve(serials.size());
    for (std::size_t i = 0; i < serials.size() && i < found.size(); ++i) {
        if (found[i]) asked.emplace(serials[i], i);
    }
    const std::lock_guard lock(shared.mutex);
    if (const auto it = asked.find(0); it != asked.end()) newcomer.user = user_id(shared, *found[it->second]);
    if (asked.size() == asked.count(0)) return;
    for (ConnectionTicket::Entry* entry : shared.entries) {
        const auto it = asked.find(entry->serial);
        if (it == asked.end()) continue;
        if (!entry->evicted) release(shared, *entry);
        entry->user = user_id(shared, *found[it->second]);
        if (!entry->evicted) hold(shared, *entry);
    }
}

// One connection's user, looked up on its own outside the lock; 0 when it is not known.
std::uint32_t user_of(ConnectionRegistry::Shared& shared, const PeerEndpoints& ends) {
    if (!shared.lookup.find || ends.peer_port == 0) return 0;
    const auto found = shared.lookup.find(std::span<const PeerEndpoints>(&ends, 1));
    if (found.empty() || !found.front()) return 0;
    const std::lock_guard lock(shared.mutex);
    return user_id(shared, *found.front());
}

// Under the lock: whether `user`'s newcomers are held back at `now`; records that have run out go.
bool calmed_at(ConnectionRegistry::Shared& shared, std::uint32_t user, Clock::time_point now) {
    if (user == 0) return false;
    const auto it = shared.calmed.find(user);
    if (it == shared.calmed.end()) return false;
    if (it->second > now) return true;
    shared.calmed.erase(it);
    shared.any_calmed.store(!shared.calmed.empty());
    return false;
}

}  // namespace

std::uint32_t user_to_evict_from(const UserShares& shares) noexcept {
    std::uint32_t top_user = 0;
    std::size_t top = 0;
    for (std::size_t user = 1; user < shares.held.size(); ++user) {
        if (shares.held[user] > top) {
            top = shares.held[user];
            top_user = static_cast<std::uint32_t>(user);
        }
    }
    // Connections not looked up yet are mostly a crowd's newest: they go as one more user.
    return shares.held.empty() || shares.held[0] > top ? 0 : top_user;
}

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
    bool closed = false;
    {
        const std::lock_guard lock(shared.mutex);
        auto& entries = shared.entries;
        entries[entry_->index] = entries.back();
        entries[entry_->index]->index = entry_->index;
        entries.pop_back();
        if (!entry_->asked) --shared.unasked;
        if (entry_->evicted) {
            --shared.evicted;
            closed = true;
        } else {
            release(shared, *entry_);
        }
    }
    if (closed) shared.closed.notify_all();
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
        hold(shared, *entry_);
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

ConnectionRegistry::ConnectionRegistry(std::size_t cap, PeerUserLookup lookup) : shared_(std::make_shared<Shared>()) {
    shared_->cap = std::max<std::size_t>(1, cap);
    shared_->lookup = std::move(lookup);
    shared_->shares.held.push_back(0);
}

ConnectionTicket ConnectionRegistry::admit(const PeerEndpoints& ends, Clock::time_point now) {
    auto entry = std::make_shared<ConnectionTicket::Entry>();
    entry->shared = shared_;
    entry->ends = ends;
    look_up_users(*shared_, *entry, now);
    // While some user is calmed, every newcomer's user is known before it is served.
    if (shared_->any_calmed.load() && entry->user == 0) entry->user = user_of(*shared_, ends);
    entry->since.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    entry->progress.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    std::function<void()> close_chosen;
    {
        const std::lock_guard lock(shared_->mutex);
        if (shared_->entries.size() - shared_->evicted >= shared_->cap) close_chosen = choose_and_evict(*shared_, now);
        entry->held_back = calmed_at(*shared_, entry->user, now);
        entry->index = shared_->entries.size();
        entry->serial = ++shared_->serials;
        shared_->entries.push_back(entry.get());
        hold(*shared_, *entry);
        if (!entry->asked) ++shared_->unasked;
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
            release(shared, *entry);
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

void ConnectionTicket::calm_user(Clock::time_point now) {
    if (!entry_) return;
    ConnectionRegistry::Shared& shared = *entry_->shared;
    std::uint32_t user = 0;
    {
        const std::lock_guard lock(shared.mutex);
        user = entry_->user;
    }
    // Its ends never change once admitted.
    if (user == 0) user = user_of(shared, entry_->ends);
    // Where users are not known (under Wine) every connection would be one: nobody is slowed.
    if (user == 0) return;
    const std::lock_guard lock(shared.mutex);
    shared.calmed[user] = now + CALMED_USER_MEMORY;
    shared.any_calmed.store(true);
}

bool ConnectionTicket::held_back() const noexcept { return entry_ != nullptr && entry_->held_back; }

bool ConnectionRegistry::wait_for_closes(std::size_t closing, Clock::duration timeout) {
    std::unique_lock lock(shared_->mutex);
    return shared_->closed.wait_for(lock, timeout, [&] { return shared_->evicted <= closing; });
}

std::size_t ConnectionRegistry::cap() const noexcept { return shared_->cap; }

std::size_t ConnectionRegistry::open() const {
    const std::lock_guard lock(shared_->mutex);
    return shared_->entries.size() - shared_->evicted;
}

}  // namespace zerlo
