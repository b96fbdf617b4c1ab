#pragma once
// Every open connection of the server, so that their number stays under a cap without ever
// turning a newcomer away: at the cap a connection of the local user holding the most is closed to
// make room, among them an idle one first, or else the one stalled longest on its client
// (evicts_before). Shared by the accept loop and every worker; its lock is held only to add,
// remove or choose an entry, never while the system is asked who holds a connection.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "service/hub/listener/connection/peer_user.h"

namespace zerlo {

// What a connection is doing, as eviction sees it.
enum class Activity : std::uint8_t {
    opening,    // accepted, nothing received yet: waits on its client, not idle (its first request
                // may be on its way: newcomers must not evict each other unread)
    idle,       // nothing under way: waits for the client's next request
    receiving,  // a request head or body has begun and is not complete
    sending,    // a reply waits for the client to read it
    working,    // a request's work runs (a file being hashed, a child being stopped)
};

// The connection to close for a newcomer: an idle one first, the longest idle; then one that
// waits on its client (receiving, new and not yet heard from, or a reply that has stalled for
// REPLY_STALL_LIMIT), the one that has moved no byte for longest; then a reply its client is
// reading, the one that moved least recently; only when every one has work running, the one whose
// work began first. Connections already being closed are never chosen again.
struct EvictionCandidate {
    Activity activity = Activity::idle;
    std::chrono::steady_clock::time_point since;     // when the activity began
    std::chrono::steady_clock::time_point progress;  // when a byte last moved (or the activity began)
    bool evicted = false;
};
// True when `a` goes before `b` at `now`.
bool evicts_before(const EvictionCandidate& a, const EvictionCandidate& b,
                   std::chrono::steady_clock::time_point now) noexcept;

class ConnectionRegistry;

// A connection's place in the registry; it leaves the registry when the ticket is reset or
// destroyed. Used on the connection's own worker; the registry may read it from any thread.
class ConnectionTicket {
public:
    ConnectionTicket() = default;
    ConnectionTicket(ConnectionTicket&&) noexcept = default;
    ConnectionTicket& operator=(ConnectionTicket&& other) noexcept;
    ConnectionTicket(const ConnectionTicket&) = delete;
    ConnectionTicket& operator=(const ConnectionTicket&) = delete;
    ~ConnectionTicket();

    // How to close the connection from any thread: it must hand the close to the connection's own
    // worker. Called at once if the connection was chosen before it had a closer.
    void set_closer(std::function<void()> closer);
    // The connection's activity from `now` on; `now` is kept only when the activity changes.
    void mark(Activity activity, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    // Bytes moved to or from the client at `now`.
    void progressed(std::chrono::steady_clock::time_point now) noexcept;
    // The connection was chosen to be closed, and by `now` has work running or a reply its client
    // is reading (chosen as a newcomer, say, while its request was on its way): it stays, and
    // another connection is closed for the room when one goes before it. False when it is to close
    // after all; true as well when it is not (or no longer) chosen.
    bool reprieve(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    // Memory is short and this connection waits for it: every connection whose reply has not moved
    // since `before` is closed (ConnectionRegistry::evict_stalled_senders).
    void reclaim_from_stalled(std::chrono::steady_clock::time_point before);
    // The connection was ended for resetting streams whose work had begun (H2_WORK_RESETS): its
    // local user's newcomers are held back for CALMED_USER_MEMORY from `now` (held_back()), each
    // served CALMED_USER_DELAY after it is accepted. Other users' are not; nor anyone's where the
    // user cannot be known.
    void calm_user(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    // Its user was calmed when it was admitted.
    bool held_back() const noexcept;
    void reset() noexcept;
    explicit operator bool() const noexcept { return entry_ != nullptr; }

    struct Entry;

private:
    friend class ConnectionRegistry;
    explicit ConnectionTicket(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    std::shared_ptr<Entry> entry_;
};

// Who is closed at the cap: the local user holding the most connections loses one of its own, so a
// user opening more never closes another user's. Connections whose user is not known (not looked
// up yet, or the system would not say, as under Wine) count as one more user: where no user is
// known, every connection is a candidate. Pure: counts by user, 0 being unknown.
struct UserShares {
    std::vector<std::size_t> held;  // connections not being closed, by user; [0]: unknown
};
// The user whose connections are candidates (0: those unknown); on a tie, a known one.
std::uint32_t user_to_evict_from(const UserShares& shares) noexcept;

class ConnectionRegistry {
public:
    // `lookup` names the users of connections (absent: eviction by activity alone). It is called
    // by admit, on the accept loop's thread, outside the lock.
    explicit ConnectionRegistry(std::size_t cap, PeerUserLookup lookup = {});

    // Registers a new connection, waiting for its first bytes since `now` (not idle: evicting
    // newcomers before they could send would shut clients out). At the cap, first has the
    // connection that evicts_before the others among those of user_to_evict_from closed. Once half
    // the cap is open, first looks up the users of the newcomer and of connections not yet asked
    // about (see LOOKUP_PAUSE_FACTOR).
    ConnectionTicket admit(const PeerEndpoints& ends,
                           std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    ConnectionTicket admit(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
        return admit(PeerEndpoints{}, now);
    }
    // Closes the connection that evicts_before the others (out of descriptors); false if none is
    // left to close.
    bool evict_one(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    // Closes every connection that is sending and has moved no byte since `before`: what their
    // unread replies hold is what others wait for. Returns how many.
    std::size_t evict_stalled_senders(std::chrono::steady_clock::time_point before);

    // Waits at most `timeout` until no more than `closing` connections chosen to close still hold
    // their sockets; true once that is so.
    bool wait_for_closes(std::size_t closing, std::chrono::steady_clock::duration timeout);

    std::size_t cap() const noexcept;
    // Connections registered and not being closed.
    std::size_t open() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace zerlo
