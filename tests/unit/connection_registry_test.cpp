#include "service/hub/listener/connection/connection_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "service/hub/listener/connection_cap.h"
#include "service/hub/limits.h"

namespace zerlo {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const Clock::time_point T0{};

// Connections by name, each recording whether it was told to close.
struct Crowd {
    explicit Crowd(std::size_t cap, PeerUserLookup lookup = {}) : registry(cap, std::move(lookup)) {}

    void admit(const std::string& name, Clock::time_point when, std::uint16_t peer_port = 0) {
        tickets[name] = registry.admit(PeerEndpoints{0x7f000001, 47890, 0x7f000001, peer_port}, when);
        tickets[name].set_closer([this, name] { closed.push_back(name); });
    }

    ConnectionRegistry registry;
    std::map<std::string, ConnectionTicket> tickets;
    std::vector<std::string> closed;
};

TEST(ConnectionRegistry, AtTheCapIdleGoFirstThenTheLongestStalledThenRepliesBeingReadAndWorkLast) {
    // Each row: what the connections do, and which one a newcomer at 100 s displaces. A reply is
    // being read while its last byte moved less than REPLY_STALL_LIMIT (1 s) before.
    static_assert(REPLY_STALL_LIMIT == seconds(1));
    struct Present {
        Activity activity;
        int since;     // ms
        int progress;  // ms, a byte last moved (-1: none since the activity began)
    };
    struct Row {
        const char* why;
        std::vector<Present> present;
        std::size_t expected;
    };
    const std::vector<Row> rows = {
        {"the longest idle", {{Activity::idle, 5000, -1}, {Activity::idle, 2000, -1}, {Activity::idle, 9000, -1}}, 1},
        {"an idle one before a head trickled long ago, and before a stalled reply",
         {{Activity::receiving, 1000, -1}, {Activity::sending, 2000, -1}, {Activity::idle, 8000, -1}},
         2},
        {"of those receiving and stalled replies, the one that moved no byte for longest",
         {{Activity::sending, 1000, 90000}, {Activity::receiving, 2000, 40000}, {Activity::sending, 3000, 60000}},
         1},
        {"a stalled reply before one being read, however long that one has been read",
         {{Activity::sending, 0, 99800}, {Activity::sending, 50000, -1}, {Activity::working, 1000, -1}},
         1},
        {"a newcomer not yet heard from before a reply being read",
         {{Activity::sending, 0, 99900}, {Activity::opening, 99000, -1}, {Activity::sending, 10, 99950}},
         1},
        {"of replies being read, the one that moved least recently",
         {{Activity::working, 0, -1}, {Activity::sending, 10000, 99500}, {Activity::sending, 20000, 99800}},
         1},
        {"work running is kept while any other can go",
         {{Activity::working, 0, -1}, {Activity::working, 1000, -1}, {Activity::sending, 50000, 99900}},
         2},
        {"only work running: the one that began first",
         {{Activity::working, 7000, -1}, {Activity::working, 3000, -1}, {Activity::working, 5000, -1}},
         1},
    };
    for (const Row& row : rows) {
        Crowd crowd(row.present.size());
        for (std::size_t i = 0; i < row.present.size(); ++i) {
            const std::string name = std::to_string(i);
            const Present& present = row.present[i];
            const Clock::time_point since = T0 + milliseconds(present.since);
            crowd.admit(name, since);
            crowd.tickets[name].mark(present.activity, since);
            if (present.progress >= 0) crowd.tickets[name].progressed(T0 + milliseconds(present.progress));
        }
        EXPECT_TRUE(crowd.closed.empty()) << row.why;
        crowd.admit("newcomer", T0 + seconds(100));
        EXPECT_EQ(crowd.closed, std::vector<std::string>{std::to_string(row.expected)}) << row.why;
        EXPECT_EQ(crowd.registry.open(), row.present.size()) << row.why;
    }
}

// A connection that has sent nothing yet waits on its client: idle connections go before it.
TEST(ConnectionRegistry, ANewcomerNotYetHeardFromIsNotIdle) {
    Crowd crowd(2);
    crowd.admit("silent", T0);
    crowd.admit("idle", T0 + seconds(1));
    crowd.tickets["idle"].mark(Activity::idle, T0 + seconds(2));
    crowd.admit("newcomer", T0 + seconds(3));
    EXPECT_EQ(crowd.closed, std::vector<std::string>{"idle"});
}

// A connection is chosen on one thread and closed on its own a moment later: one whose reply or
// work began meanwhile stays when another can go in its place.
TEST(ConnectionRegistry, AChosenConnectionWhoseReplyBeganMeanwhileStaysWhenAnotherCanGo) {
    {
        Crowd crowd(2);
        crowd.admit("newcomer", T0);
        crowd.admit("trickling", T0 + seconds(1));
        crowd.tickets["trickling"].mark(Activity::receiving, T0 + seconds(1));
        crowd.admit("next", T0 + seconds(2));
        EXPECT_EQ(crowd.closed, std::vector<std::string>{"newcomer"});
        crowd.tickets["newcomer"].mark(Activity::sending, T0 + seconds(3));
        EXPECT_TRUE(crowd.tickets["newcomer"].reprieve(T0 + seconds(3)));
        EXPECT_EQ(crowd.closed, (std::vector<std::string>{"newcomer", "trickling"}));
        EXPECT_EQ(crowd.registry.open(), 2U);
        // Its closer, set again by the next owner, runs a second time: it still stays.
        EXPECT_TRUE(crowd.tickets["newcomer"].reprieve(T0 + seconds(4)));
        EXPECT_EQ(crowd.registry.open(), 2U);
    }
    {
        // Still waiting on its client: it goes.
        Crowd crowd(1);
        crowd.admit("newcomer", T0);
        crowd.admit("next", T0 + seconds(1));
        EXPECT_FALSE(crowd.tickets["newcomer"].reprieve(T0 + seconds(2)));
        EXPECT_EQ(crowd.closed, std::vector<std::string>{"newcomer"});
        EXPECT_EQ(crowd.registry.open(), 1U);
    }
    {
        // Every other one has work running: it goes after all, and nothing else is closed.
        Crowd crowd(1);
        crowd.admit("newcomer", T0);
        crowd.admit("next", T0 + seconds(1));
        crowd.tickets["next"].mark(Activity::working, T0 + seconds(1));
        crowd.tickets["newcomer"].mark(Activity::sending, T0 + seconds(2));
        EXPECT_FALSE(crowd.tickets["newcomer"].reprieve(T0 + seconds(2)));
        EXPECT_EQ(crowd.closed, std::vector<std::string>{"newcomer"});
        EXPECT_EQ(crowd.registry.open(), 1U);
    }
}

TEST(ConnectionRegistry, TheSinceOfAnActivityIsKeptUntilItChanges) {
    Crowd crowd(2);
    crowd.admit("a", T0);
    crowd.admit("b", T0 + seconds(1));
    // `a` keeps receiving (a trickled head): later marks of the same activity do not renew it.
    crowd.tickets["a"].mark(Activity::receiving, T0 + seconds(2));
    crowd.tickets["b"].mark(Activity::receiving, T0 + seconds(3));
    crowd.tickets["a"].mark(Activity::receiving, T0 + seconds(10));
    crowd.admit("c", T0 + seconds(11));
    EXPECT_EQ(crowd.closed, std::vector<std::string>{"a"});
}

TEST(ConnectionRegistry, AChosenConnectionIsNotChosenAgainAndLeavesWhenItCloses) {
    Crowd crowd(2);
    crowd.admit("a", T0);
    crowd.admit("b", T0 + seconds(1));
    crowd.admit("c", T0 + seconds(2));  // a is told to close, but its worker has not run yet
    crowd.admit("d", T0 + seconds(3));  // so b goes now, not a again
    EXPECT_EQ(crowd.closed, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(crowd.registry.open(), 2u);
    crowd.tickets.erase("a");
    crowd.tickets.erase("b");
    EXPECT_EQ(crowd.registry.open(), 2u);
    crowd.tickets["c"].reset();
    crowd.tickets["c"].reset();  // twice changes nothing
    EXPECT_EQ(crowd.registry.open(), 1u);
    crowd.admit("e", T0 + seconds(4));  // room again: nobody closed
    EXPECT_EQ(crowd.closed.size(), 2u);
}

// The listener waits for the sockets of chosen connections to be closed before it accepts more.
TEST(ConnectionRegistry, ConnectionsStillClosingAreWaitedForUntilTheirTicketsGo) {
    Crowd crowd(1);
    crowd.admit("a", T0);
    EXPECT_TRUE(crowd.registry.wait_for_closes(0, milliseconds(0)));
    crowd.admit("b", T0 + seconds(1));  // a chosen
    crowd.admit("c", T0 + seconds(2));  // b chosen
    EXPECT_EQ(crowd.closed, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(crowd.registry.wait_for_closes(1, milliseconds(1)));
    EXPECT_TRUE(crowd.registry.wait_for_closes(2, milliseconds(0)));
    // Closed on another thread meanwhile: the wait ends then.
    std::thread worker([&crowd] {
        std::this_thread::sleep_for(milliseconds(20));
        crowd.tickets["a"].reset();
    });
    EXPECT_TRUE(crowd.registry.wait_for_closes(1, seconds(30)));
    worker.join();
}

TEST(ConnectionRegistry, AConnectionChosenBeforeItHasACloserIsClosedWhenItGetsOne) {
    ConnectionRegistry registry(1);
    ConnectionTicket first = registry.admit(T0);  // still on its way to its worker
    ConnectionTicket second = registry.admit(T0 + seconds(1));
    bool closed = false;
    first.set_closer([&closed] { closed = true; });
    EXPECT_TRUE(closed);
}

TEST(ConnectionRegistry, OutOfDescriptorsOneConnectionAtATimeMakesRoomUntilNoneIsLeft) {
    Crowd crowd(10);
    crowd.admit("old", T0);
    crowd.admit("new", T0 + seconds(1));
    EXPECT_TRUE(crowd.registry.evict_one());
    EXPECT_TRUE(crowd.registry.evict_one());
    EXPECT_FALSE(crowd.registry.evict_one());
    EXPECT_EQ(crowd.closed, (std::vector<std::string>{"old", "new"}));
    EXPECT_EQ(crowd.registry.open(), 0u);
}

TEST(ConnectionRegistry, WorkersMarkingAndLeavingWhileTheAcceptLoopAdmits) {
    ConnectionRegistry registry(8);
    std::atomic<bool> stop{false};
    std::atomic<int> closes{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 3; ++w) {
        workers.emplace_back([&registry, &stop, &closes] {
            while (!stop) {
                ConnectionTicket ticket = registry.admit();
                ticket.set_closer([&closes] { ++closes; });
                for (const Activity activity : {Activity::receiving, Activity::working, Activity::idle}) {
                    ticket.mark(activity);
                }
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        ConnectionTicket newcomer = registry.admit();
        newcomer.set_closer([&closes] { ++closes; });
        registry.evict_one();
    }
    stop = true;
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(registry.open(), 0u);
}

TEST(ConnectionRegistry, TheUserHoldingTheMostConnectionsLosesOneTheUnknownCountingAsOne) {
    struct Row {
        const char* why;
        std::vector<std::size_t> held;  // [0]: unknown
        std::uint32_t expected;
    };
    const std::vector<Row> rows = {
        {"nobody known", {4}, 0},
        {"the larger share", {0, 2, 5}, 2},
        {"unknowns fewer than the largest share", {3, 5, 1}, 1},
        {"unknowns as many as the largest share: the known user", {5, 5, 1}, 1},
        {"unknowns outnumber every share: theirs", {6, 5, 1}, 0},
        {"a tie: the first of them", {0, 3, 3}, 1},
        {"a user whose connections all left", {1, 0}, 0},
    };
    for (const Row& row : rows) EXPECT_EQ(user_to_evict_from(UserShares{row.held}), row.expected) << row.why;
}

// Users by client port: 1 is the victim's (user 1000), the others the crowd's (user 65534); a port
// above 100 is one the system does not name.
std::vector<Expected<PeerUser, std::uint32_t>> users_by_port(std::span<const PeerEndpoints> ends,
                                                             std::vector<std::uint16_t>& asked) {
    std::vector<Expected<PeerUser, std::uint32_t>> users;
    for (const PeerEndpoints& end : ends) {
        asked.push_back(end.peer_port);
        if (end.peer_port > 100) {
            users.emplace_back(Unexpected{std::uint32_t{2}});
        } else {
            users.emplace_back(end.peer_port == 1 ? "uid:1000" : "uid:65534");
        }
    }
    return users;
}

// A connection ended for resetting work calms its user: that user's newcomers are held back until
// CALMED_USER_MEMORY has passed, looked up however few connections are open; another user's never
// are, nor anyone's where users are not known.
TEST(ConnectionRegistry, ACalmedUsersNewcomersAreHeldBackForAWhileOthersNot) {
    struct Row {
        const char* why;
        bool lookup;
        std::uint16_t port;  // 1: the victim's user; 2 and 3: the resetter's; above 100: unknown
        Clock::time_point when;
        bool held_back;
    };
    const Clock::time_point calmed = T0 + seconds(1);
    const std::vector<Row> rows = {
        {"the resetter's newcomer", true, 3, calmed, true},
        {"the resetter's, just before the end of its record", true, 3, calmed + CALMED_USER_MEMORY - milliseconds(1),
         true},
        {"the resetter's, once its record ran out", true, 3, calmed + CALMED_USER_MEMORY, false},
        {"another user's newcomer", true, 1, calmed, false},
        {"a newcomer whose user is unknown", true, 103, calmed, false},
        {"no lookup: nobody", false, 3, calmed, false},
    };
    for (const Row& row : rows) {
        std::vector<std::uint16_t> asked;
        PeerUserLookup lookup;
        if (row.lookup)
            lookup.find = [&asked](std::span<const PeerEndpoints> ends) { return users_by_port(ends, asked); };
        Crowd crowd(100, lookup);  // far below half the cap: no lookup for eviction
        crowd.admit("resetter", T0, 2);
        EXPECT_FALSE(crowd.tickets["resetter"].held_back());
        crowd.tickets["resetter"].calm_user(calmed);
        crowd.admit("newcomer", row.when, row.port);
        EXPECT_EQ(crowd.tickets["newcomer"].held_back(), row.held_back) << row.why;
    }
}

// The victim's connection is idle, longest of all, so by activity alone it would go first; the
// crowd's newcomer closes one of the crowd's own instead.
TEST(ConnectionRegistry, AtTheCapACrowdClosesItsOwnConnectionsNotAnotherUsers) {
    struct Row {
        const char* why;
        bool lookup;
        std::uint16_t crowd_port_base;  // above 100: the system names no crowd connection
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"by share: the crowd's own, the one stalled longest", true, 2, "crowd 1"},
        {"no lookup: by activity, the victim's idle connection", false, 2, "victim"},
        {"the crowd's users unknown: the unknown ones, by activity", true, 102, "crowd 1"},
    };
    for (const Row& row : rows) {
        std::vector<std::uint16_t> asked;
        PeerUserLookup lookup;
        if (row.lookup)
            lookup.find = [&asked](std::span<const PeerEndpoints> ends) { return users_by_port(ends, asked); };
        Crowd crowd(4, lookup);
        crowd.admit("victim", T0, 1);
        crowd.tickets["victim"].mark(Activity::idle, T0);
        for (std::uint16_t i = 0; i < 3; ++i) {
            const std::string name = "crowd " + std::to_string(i);
            crowd.admit(name, T0 + seconds(1 + i), static_cast<std::uint16_t>(row.crowd_port_base + i));
            crowd.tickets[name].mark(Activity::receiving, T0 + seconds(1 + i));
        }
        crowd.tickets["crowd 0"].progressed(T0 + seconds(9));
        crowd.admit("newcomer", T0 + seconds(10), static_cast<std::uint16_t>(row.crowd_port_base + 3));
        EXPECT_EQ(crowd.closed, std::vector<std::string>{row.expected}) << row.why;
        // Asked from half the cap on, each connection once, the newcomer before it is registered.
        if (row.lookup) {
            const auto base = row.crowd_port_base;
            EXPECT_EQ(asked, (std::vector<std::uint16_t>{1, base, static_cast<std::uint16_t>(base + 1),
                                                         static_cast<std::uint16_t>(base + 2),
                                                         static_cast<std::uint16_t>(base + 3)}))
                << row.why;
        }
    }
}

// Users are looked up once half the cap is open (the newcomer counted), each newcomer as it comes
// with those admitted before; where the system lists every connection to find one, a lookup
// pauses them for LOOKUP_PAUSE_FACTOR times as long as it took, and those admitted meanwhile are
// asked about together next.
TEST(ConnectionRegistry, LookupsBeginAtHalfTheCapAndASlowOnePausesThem) {
    std::vector<std::uint16_t> asked;
    auto slow = std::make_shared<bool>(false);
    const PeerUserLookup listing{[&asked, slow](std::span<const PeerEndpoints> ends) {
                                     if (*slow) std::this_thread::sleep_for(milliseconds(2));
                                     return users_by_port(ends, asked);
                                 },
                                 true};
    Crowd crowd(8, listing);
    crowd.admit("a", T0, 2);
    crowd.admit("b", T0 + milliseconds(1), 3);
    crowd.admit("c", T0 + milliseconds(2), 4);
    EXPECT_TRUE(asked.empty());
    crowd.admit("d", T0 + milliseconds(3), 5);  // 4 open with it
    EXPECT_EQ(asked, (std::vector<std::uint16_t>{2, 3, 4, 5}));
    *slow = true;
    crowd.admit("e", T0 + milliseconds(4), 6);  // took at least 2 ms: none for 20 ms
    crowd.admit("f", T0 + milliseconds(5), 7);
    crowd.admit("g", T0 + milliseconds(23), 8);
    EXPECT_EQ(asked, (std::vector<std::uint16_t>{2, 3, 4, 5, 6}));
    *slow = false;
    crowd.admit("h", T0 + seconds(60), 9);  // long after: all three
    EXPECT_EQ(asked, (std::vector<std::uint16_t>{2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(ConnectionCap, StaysBelowTheDescriptorLimitWithItsReserve) {
    struct Row {
        std::optional<std::uint64_t> limit;
        std::size_t cap;
    };
    const std::vector<Row> rows = {
        {512, 512 - DESCRIPTOR_RESERVE_MIN - HASH_OPEN_JOBS},  // the reserve's floor, and the hashed files
        {1024, 1024 - 1024 / DESCRIPTOR_RESERVE_FRACTION - HASH_OPEN_JOBS},
        {1200, 1200 - 1200 / DESCRIPTOR_RESERVE_FRACTION - HASH_OPEN_JOBS},
        {1u << 20, CONNECTION_CAP_MAX},  // a high limit: the fixed maximum
        {std::nullopt, CONNECTION_CAP_MAX},
        {192, 96},  // too small for the reserve: half
        {100, 50},
        {1, 1},  // never no connection at all
        {0, 1},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(connection_cap_for(row.limit), row.cap) << (row.limit ? std::to_string(*row.limit) : "none");
    }
}

}  // namespace
}  // namespace zerlo
