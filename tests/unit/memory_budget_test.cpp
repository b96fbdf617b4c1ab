// The account of what clients make the service hold: reservations, waiting for room, and the
// bound over many holders at once.
#include "service/hub/listener/connection/memory_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace zerlo {
namespace {

constexpr std::size_t LIMIT = 1000;
constexpr std::size_t HEADROOM = 200;
constexpr std::size_t SMALL = 50;

TEST(MemoryBudget, ReservationGivesItsBytesBackWhenDestroyed) {
    MemoryBudget budget(LIMIT, HEADROOM, SMALL);
    {
        MemoryReservation first = budget.reserve(300);
        EXPECT_EQ(first.bytes(), 300u);
        MemoryReservation moved = std::move(first);
        EXPECT_EQ(first.bytes(), 0u);
        EXPECT_EQ(budget.used(), 300u);
        MemoryReservation assigned = budget.reserve(100);
        assigned = std::move(moved);  // the 100 go back, the 300 move over
        EXPECT_EQ(budget.used(), 300u);
        EXPECT_TRUE(assigned.resize(500));
        EXPECT_TRUE(assigned.resize(120));
        EXPECT_EQ(budget.used(), 120u);
    }
    EXPECT_EQ(budget.used(), 0u);
}

TEST(MemoryBudget, LargeHoldersLeaveTheHeadroomToSmallOnes) {
    MemoryBudget budget(LIMIT, HEADROOM, SMALL);
    MemoryReservation large = budget.reserve(LIMIT - HEADROOM);
    ASSERT_EQ(large.bytes(), LIMIT - HEADROOM);
    // A holder counts by its total: growing in small steps does not reach the headroom.
    MemoryReservation growing(budget);
    EXPECT_TRUE(growing.resize(SMALL));
    EXPECT_FALSE(growing.resize(SMALL + 1));
    EXPECT_EQ(growing.bytes(), SMALL);
    std::vector<MemoryReservation> small;
    while (small.size() < 10) {
        small.push_back(budget.reserve(SMALL));
        if (small.back().bytes() == 0) break;
    }
    EXPECT_EQ(budget.used(), LIMIT);
    EXPECT_EQ(small.back().bytes(), 0u);
    EXPECT_EQ(budget.reserve(1).bytes(), 0u);
}

TEST(MemoryBudget, AWaiterIsCalledOnceRoomAppears) {
    MemoryBudget budget(LIMIT, HEADROOM, SMALL);
    EXPECT_EQ(budget.when_room(LIMIT, SMALL, [] { FAIL() << "fits already"; }), 0u);
    MemoryReservation holder = budget.reserve(700);
    int woken = 0;
    int cancelled_calls = 0;
    // Needs 300 as a large holder (the bound is 800 for it): fits once 200 are back.
    ASSERT_NE(budget.when_room(300, 300, [&] { ++woken; }), 0u);
    const auto cancelled = budget.when_room(100, 100, [&] { ++cancelled_calls; });
    budget.cancel(cancelled);
    EXPECT_EQ(budget.waiting(), 1u);
    holder.resize(600);
    EXPECT_EQ(woken, 0);
    holder.resize(500);
    EXPECT_EQ(woken, 1);
    holder.reset();
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(cancelled_calls, 0);
    EXPECT_EQ(budget.waiting(), 0u);
}

TEST(MemoryBudget, ReleasedRoomWakesOnlyTheWaitersItFits) {
    MemoryBudget budget(LIMIT, 0, SMALL);
    MemoryReservation holder = budget.reserve(LIMIT);
    std::vector<int> order;
    budget.when_room(400, 400, [&] { order.push_back(1); });
    budget.when_room(400, 400, [&] { order.push_back(2); });
    budget.when_room(100, 100, [&] { order.push_back(3); });
    holder.resize(LIMIT - 500);  // room for the first and the third, not for all three
    EXPECT_EQ(order, (std::vector<int>{1, 3}));
    holder.reset();
    EXPECT_EQ(order, (std::vector<int>{1, 3, 2}));
}

// A waiter called back that takes none of the room (its client left) passes its turn on: the
// room it was promised wakes those behind it.
TEST(MemoryBudget, RoomNotTakenByAWokenWaiterGoesToTheNext) {
    MemoryBudget budget(LIMIT, 0, SMALL);
    MemoryReservation holder = budget.reserve(LIMIT);
    std::vector<int> order;
    budget.when_room(600, 600, [&] { order.push_back(1); });
    budget.when_room(600, 600, [&] { order.push_back(2); });
    holder.resize(LIMIT - 600);
    EXPECT_EQ(order, (std::vector<int>{1}));
    budget.wake();  // the first took nothing
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    budget.wake();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(MemoryWait, ForgetsItsWaitWhenDestroyed) {
    MemoryBudget budget(LIMIT, 0, SMALL);
    MemoryReservation holder = budget.reserve(LIMIT);
    int calls = 0;
    {
        MemoryWait wait;
        EXPECT_TRUE(wait.start(budget, 10, 10, [&] { ++calls; }));
        EXPECT_TRUE(wait.active());
    }
    holder.reset();
    EXPECT_EQ(calls, 0);
    MemoryWait wait;
    EXPECT_FALSE(wait.start(budget, 10, 10, [&] { ++calls; }));  // fits now: no call
    EXPECT_EQ(calls, 0);
}

TEST(MemoryBudget, ReleasesOfLargeAmountsAreReported) {
    int reports = 0;
    MemoryBudget budget(std::size_t{64} << 20, 0, 4096, [&] { ++reports; });
    { MemoryReservation small = budget.reserve(100); }
    EXPECT_EQ(reports, 0);  // empty again, but little came back
    {
        MemoryReservation large = budget.reserve(std::size_t{1} << 20);
        MemoryReservation other = budget.reserve(100);
        large.reset();
        EXPECT_EQ(reports, 0);
    }
    EXPECT_EQ(reports, 1);  // empty again after a large release
    MemoryReservation steps(budget);
    steps.resize(std::size_t{32} << 20);
    steps.resize(0);
    EXPECT_EQ(reports, 2);
}

// Many holders on many threads reserve, grow, shrink and wait; the bound holds throughout and
// every byte comes back.
TEST(MemoryBudget, BoundHoldsOverManyHoldersAndThreads) {
    MemoryBudget budget(LIMIT, HEADROOM, SMALL);
    std::atomic<bool> over{false};
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            std::vector<MemoryReservation> held;
            for (int i = 0; i < 20000; ++i) {
                const std::size_t size = random() % 3 == 0 ? random() % 400 : random() % SMALL;
                MemoryReservation reservation = budget.reserve(size);
                if (reservation.bytes() == 0 && size > 0) {
                    MemoryWait wait;
                    wait.start(budget, size, size, [&] { ++woken; });
                }
                if (budget.used() > LIMIT) over = true;
                held.push_back(std::move(reservation));
                if (held.size() > 4) held.erase(held.begin() + static_cast<long>(random() % held.size()));
                if (!held.empty()) held.back().resize(held.back().bytes() / 2);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(over);
    EXPECT_EQ(budget.used(), 0u);
    EXPECT_EQ(budget.waiting(), 0u);
}

}  // namespace
}  // namespace zerlo
