#include "service/hub/listener/connection/connection_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/hub/listener/connection_cap.h"
#include "service/hub/limits.h"

namespace zerlo {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

const Clock::time_point T0{};

// Connections by name, each recording whether it was told to close.
// Tests wait for every lookup, however slow the machine.
constexpr auto WHOLE_LOOKUP = std::chrono::seconds(60);

struct Crowd {
    explicit Crowd(std::size_t cap, PeerUserLookup lookup = {}) : registry(cap, std::move(lookup), WHOLE_LOOKUP) {}

    void admit(const std::string& name, Clock::time_point when, const PeerEndpoints& peer = {}) {
        tickets[name] = registry.admit(peer, when);
        tickets[name].set_closer([this, name] { closed.push_back(name); });
    }

    ConnectionRegistry registry;
    std::map<std::string, ConnectionTicket> tickets;
    std::vector<std::string> closed;
};

TEST(ConnectionRegistry, AtTheCapIdleGoFirstThenTheLongestStalledAndWorkLast) {
    // Each row: what the connections do, and which one the newcomer displaces.
    struct Present {
        Activity activity;
        int since;     // s
        int progress;  // s, a byte last moved (-1: none since the activity began)
    };
    struct Row {
        const char* why;
        std::vector<Present> present;
        std::size_t expected;
    };
    const std::vector<Row> rows = {
        {"the longest idle", {{Activity::idle, 5, -1}, {Activity::idle, 2, -1}, {Activity::idle, 9, -1}}, 1},
        {"an idle one before a head trickled long ago, and before a stalled reply",
         {{Activity::receiving, 1, -1}, {Activity::sending, 2, -1}, {Activity::idle, 8, -1}},
         2},
        {"of those receiving and sending, the one that moved no byte for longest",
         {{Activity::sending, 1, 90}, {Activity::receiving, 2, 40}, {Activity::sending, 3, 60}},
         1},
        {"a reply read at a steady pace stays while a newer one has stalled",
         {{Activity::sending, 0, 99}, {Activity::sending, 50, -1}, {Activity::working, 1, -1}},
         1},
        {"work running is kept while any other can go",
         {{Activity::working, 0, -1}, {Activity::working, 1, -1}, {Activity::sending, 50, 99}},
         2},
        {"only work running: the one that began first",
         {{Activity::working, 7, -1}, {Activity::working, 3, -1}, {Activity::working, 5, -1}},
         1},
    };
    for (const Row& row : rows) {
        Crowd crowd(row.present.size());
        for (std::size_t i = 0; i < row.present.size(); ++i) {
            const std::string name = std::to_string(i);
            const Present& present = row.present[i];
            const Clock::time_point since = T0 + seconds(present.since);
            crowd.admit(name, since);
            crowd.tickets[name].mark(present.activity, since);
            if (present.progress >= 0) crowd.tickets[name].progressed(T0 + seconds(present.progress));
        }
        EXPECT_TRUE(crowd.closed.empty()) << row.why;
        crowd.admit("newcomer", T0 + seconds(100));
        EXPECT_EQ(crowd.closed, std::vector<std::string>{std::to_string(row.expected)}) << row.why;
        EXPECT_EQ(crowd.registry.open(), row.present.size()) << row.why;
    }
}

// A connection that has sent nothing yet is spared for a moment (its request may be on its way),
// then counts as idle since it was accepted.
TEST(ConnectionRegistry, ANewcomerIsSparedForAGraceThenIdleSinceAccepted) {
    const Clock::time_point now = Clock::now();
    Crowd crowd(2);
    crowd.admit("fresh", now);
    crowd.admit("idle", now - seconds(5));
    crowd.tickets["idle"].mark(Activity::idle, now - std::chrono::milliseconds(1));
    crowd.admit("newcomer", now);
    EXPECT_EQ(crowd.closed, std::vector<std::string>{"idle"});

    Crowd silent(2);
    silent.admit("silent", now - NEW_CONNECTION_GRACE - seconds(1));
    silent.admit("idle", now - seconds(60));
    silent.tickets["idle"].mark(Activity::idle, now - std::chrono::milliseconds(500));
    silent.admit("newcomer", now);
    EXPECT_EQ(silent.closed, std::vector<std::string>{"silent"});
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

// Each connection's user comes from a lookup by its client's port; "" stands for a user the
// system does not tell (the lookup fails).
struct Users {
    std::map<std::uint16_t, std::string> by_port;
    std::vector<std::size_t> calls;  // how many connections each lookup asked about

    PeerUserLookup lookup() {
        return [this](std::span<const PeerEndpoints> connections) {
            calls.push_back(connections.size());
            std::vector<Expected<PeerUser, std::uint32_t>> found;
            for (const PeerEndpoints& connection : connections) {
                const std::string& user = by_port.at(connection.peer_port);
                if (user.empty()) {
                    found.emplace_back(Unexpected{std::uint32_t{2}});
                } else {
                    found.emplace_back(user);
                }
            }
            return found;
        };
    }
};

PeerEndpoints from_port(std::uint16_t port) { return {0x7f000001, 47890, 0x7f000001, port}; }

// A crowd whose connections have users.
struct UserCrowd {
    explicit UserCrowd(std::size_t cap) : crowd(cap, users.lookup()) {}

    void admit(const std::string& name, const std::string& user, Clock::time_point when) {
        const auto port = static_cast<std::uint16_t>(1000 + users.by_port.size());
        users.by_port[port] = user;
        crowd.admit(name, when, from_port(port));
    }

    Users users;
    Crowd crowd;
};

TEST(ConnectionRegistry, AtTheCapTheUserHoldingTheMostLosesOneInTheUsualOrder) {
    struct Present {
        const char* user;
        Activity activity;
        int since;  // s; every one has moved its last byte when its activity began
    };
    struct Row {
        const char* why;
        std::vector<Present> present;
        const char* newcomer;
        std::size_t expected;
    };
    const std::vector<Row> rows = {
        {"the crowd's own newest goes, not another user's connection idle for longer",
         {{"victim", Activity::idle, 1},
          {"victim", Activity::idle, 2},
          {"crowd", Activity::receiving, 50},
          {"crowd", Activity::receiving, 51}},
         "crowd",
         2},
        {"the newcomer counts for its user: two against two becomes three against two",
         {{"victim", Activity::idle, 1},
          {"victim", Activity::sending, 2},
          {"crowd", Activity::working, 50},
          {"crowd", Activity::working, 51}},
         "crowd",
         2},
        {"within the user holding the most: idle first, the longest idle",
         {{"a", Activity::working, 0}, {"a", Activity::idle, 9}, {"a", Activity::idle, 7}, {"b", Activity::idle, 1}},
         "b",
         2},
        {"users holding as many: the usual order across them",
         {{"a", Activity::idle, 3}, {"a", Activity::sending, 1}, {"b", Activity::idle, 2}, {"b", Activity::working, 0}},
         "c",
         2},
        {"a newcomer's user holding none yet: every user holds one, the usual order",
         {{"a", Activity::working, 1}, {"b", Activity::idle, 5}, {"c", Activity::idle, 4}},
         "d",
         2},
        {"unknown users are one: a crowd the system cannot name loses first",
         {{"", Activity::receiving, 50},
          {"", Activity::receiving, 60},
          {"victim", Activity::idle, 1},
          {"victim", Activity::idle, 2}},
         "",
         0},
        {"unknown as one user holds less than a known crowd: the crowd loses",
         {{"", Activity::idle, 1}, {"crowd", Activity::working, 50}, {"crowd", Activity::working, 40}},
         "crowd",
         2},
        {"nobody known: the usual order alone",
         {{"", Activity::idle, 5}, {"", Activity::idle, 2}, {"", Activity::receiving, 1}},
         "",
         1},
    };
    for (const Row& row : rows) {
        UserCrowd shares(row.present.size());
        for (std::size_t i = 0; i < row.present.size(); ++i) {
            const std::string name = std::to_string(i);
            const Clock::time_point since = T0 + seconds(row.present[i].since);
            shares.admit(name, row.present[i].user, since);
            shares.crowd.tickets[name].mark(row.present[i].activity, since);
        }
        shares.admit("newcomer", row.newcomer, T0 + seconds(100));
        EXPECT_EQ(shares.crowd.closed, std::vector<std::string>{std::to_string(row.expected)}) << row.why;
    }
}

TEST(ConnectionRegistry, UsersAreLookedUpAtTheCapOnlyAndEachOnce) {
    UserCrowd shares(3);
    shares.admit("victim", "victim", T0);
    shares.admit("a", "crowd", T0 + seconds(1));
    shares.admit("b", "crowd", T0 + seconds(2));
    EXPECT_TRUE(shares.users.calls.empty()) << "below the cap, accepting looks nobody up";

    shares.admit("c", "crowd", T0 + seconds(3));
    EXPECT_EQ(shares.users.calls, std::vector<std::size_t>{4}) << "at the cap: the three held and the newcomer";
    shares.admit("d", "crowd", T0 + seconds(4));
    EXPECT_EQ(shares.users.calls, (std::vector<std::size_t>{4, 1})) << "then only each newcomer";
    EXPECT_EQ(shares.crowd.closed, (std::vector<std::string>{"a", "b"}));

    // Out of descriptors, the crowd loses again; nothing new to look up.
    EXPECT_TRUE(shares.crowd.registry.evict_one());
    EXPECT_EQ(shares.crowd.closed.back(), "c");
    EXPECT_EQ(shares.users.calls.size(), 2u);
}

TEST(ConnectionRegistry, AConnectionLeavingDuringTheLookupMakesRoomAndItsUserIsDropped) {
    // It takes the registry's lock meanwhile: a lookup made under the lock would hang here.
    Users users;
    users.by_port = {{1000, "crowd"}, {1001, "victim"}, {1002, "crowd"}};
    const PeerUserLookup lookup = users.lookup();
    std::map<std::string, ConnectionTicket> tickets;
    ConnectionRegistry registry(
        2,
        [&](std::span<const PeerEndpoints> connections) {
            tickets.erase("x");
            return lookup(connections);
        },
        WHOLE_LOOKUP);
    std::vector<std::string> closed;
    for (const auto& [name, port] : {std::pair<std::string, std::uint16_t>{"x", 1000}, {"y", 1001}}) {
        tickets[name] = registry.admit(from_port(port), T0);
        tickets[name].set_closer([&closed, name = name] { closed.push_back(name); });
    }
    ConnectionTicket newcomer = registry.admit(from_port(1002), T0 + seconds(1));
    EXPECT_EQ(users.calls, std::vector<std::size_t>{3});
    EXPECT_TRUE(closed.empty()) << "x left while users were looked up: room without closing anyone";
    EXPECT_EQ(registry.open(), 2u);
}

TEST(ConnectionRegistry, ASlowLookupPausesLookupsAndThoseAdmittedMeanwhileAreLookedUpTogetherNext) {
    Users users;
    for (std::uint16_t port = 1000; port < 1010; ++port) users.by_port[port] = "u" + std::to_string(port);
    const PeerUserLookup lookup = users.lookup();
    bool slow = true;
    ConnectionRegistry registry(
        1,
        [&](std::span<const PeerEndpoints> connections) {
            if (std::exchange(slow, false)) std::this_thread::sleep_for(std::chrono::milliseconds(30));
            return lookup(connections);
        },
        WHOLE_LOOKUP);
    std::vector<ConnectionTicket> tickets;
    tickets.push_back(registry.admit(from_port(1000), T0));
    tickets.push_back(registry.admit(from_port(1001), T0));  // looks up two, slowly: 300 ms of pause
    tickets.push_back(registry.admit(from_port(1002), T0));
    tickets.push_back(registry.admit(from_port(1003), T0));
    EXPECT_EQ(users.calls, std::vector<std::size_t>{2});
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    tickets.push_back(registry.admit(from_port(1004), T0));
    EXPECT_EQ(users.calls, (std::vector<std::size_t>{2, 2}))
        << "the one admitted meanwhile and still open, and the newcomer";
    tickets.push_back(registry.admit(from_port(1005), T0));
    EXPECT_EQ(users.calls, (std::vector<std::size_t>{2, 2, 1}));
}

TEST(ConnectionRegistry, TheAcceptLoopDoesNotWaitForALookupBeyondItsWaitAndStartsNoOtherMeanwhile) {
    Users users;
    users.by_port = {{1000, "victim"}, {1001, "crowd"}, {1002, "crowd"}, {1003, "crowd"}};
    const PeerUserLookup lookup = users.lookup();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> lookups{0};
    std::vector<std::string> closed;
    {
        ConnectionRegistry registry(
            2,
            [&](std::span<const PeerEndpoints> connections) {
                ++lookups;
                released.wait();
                return lookup(connections);
            },
            std::chrono::milliseconds(1));
        std::map<std::string, ConnectionTicket> tickets;
        for (const auto& [name, port] :
             {std::pair<std::string, std::uint16_t>{"victim", 1000}, {"a", 1001}, {"b", 1002}, {"c", 1003}}) {
            tickets[name] = registry.admit(from_port(port), T0 + seconds(port - 1000));
            tickets[name].set_closer([&closed, name = name] { closed.push_back(name); });
        }
        // The first lookup has not ended: every user unknown, the usual order.
        EXPECT_EQ(closed, (std::vector<std::string>{"victim", "a"}));
        release.set_value();
    }  // the registry waits for a lookup under way
    EXPECT_LE(lookups.load(), 1);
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
