#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/hub/runtime/hash_scheduler.h"
#include "service/hub/runtime/runtime.h"
#include "test_support.h"

namespace zerlo {
namespace {

// What the jobs did, in order: "A+" begun, "A1" its first slice, "A=" ended finished, "A!"
// cancelled, "A^" preempted, "Ax" failed to begin.
using Log = std::vector<std::string>;
using Clock = HashScheduler::Clock;
using namespace std::chrono_literals;

// The test's clock: each slice of a fake job advances it by the job's cost, so the time a job is
// served is exact.
struct FakeClock {
    Clock::time_point now{};
    static Clock::time_point read(void* clock) { return static_cast<FakeClock*>(clock)->now; }
};

struct FakeJob final : SlicedJob {
    FakeJob(std::string job_name, Log& steps, int job_slices, FakeClock& test_clock)
        : name(std::move(job_name)), log(steps), slices(job_slices), clock(test_clock) {}

    bool begin() override {
        log.push_back(name + (can_begin ? "+" : "x"));
        return can_begin;
    }
    Slice slice() override {
        ++done;
        log.push_back(name + std::to_string(done));
        clock.now += cost;
        if (on_slice) on_slice(done);
        return Slice{slices > 0 && done >= slices};
    }
    bool cancelled() override { return cancel || drop; }
    bool dropped() const noexcept override { return drop; }
    void end(End how) override {
        static constexpr const char* marks[] = {"=", "x", "!", "^"};
        log.push_back(name + marks[static_cast<int>(how)]);
        ++ends;
    }

    std::string name;
    Log& log;
    int slices;  // 0: endless
    FakeClock& clock;
    Clock::duration cost = 100us;  // per slice
    int done = 0;
    int ends = 0;
    bool can_begin = true;
    bool cancel = false;
    bool drop = false;  // given up by its owner: seen without a step
    std::function<void(int)> on_slice;
};

// A scheduler whose runners are run by the test, one at a time, on its own thread, with the
// test's clock and no watchdog: every order is deterministic.
struct ManualScheduler {
    explicit ManualScheduler(HashSchedulerSettings settings)
        : scheduler(std::make_shared<HashScheduler>(
              settings, [this](std::function<void()> runner) { runners.push_back(std::move(runner)); }, nullptr,
              &FakeClock::read, &clock)) {}
    void run_all() {
        while (!runners.empty()) {
            auto runner = std::move(runners.front());
            runners.erase(runners.begin());
            runner();
        }
    }
    std::shared_ptr<FakeJob> submit(std::string name, Log& log, int slices, JobUser user = {}) {
        auto job = std::make_shared<FakeJob>(std::move(name), log, slices, clock);
        scheduler->submit(job, std::move(user));
        return job;
    }
    FakeClock clock;
    std::vector<std::function<void()>> runners;
    std::shared_ptr<HashScheduler> scheduler;
};

HashSchedulerSettings one_thread(std::size_t open_jobs = 8, Clock::duration preempt_after = 1h,
                                 std::size_t lost_threads = 4) {
    return HashSchedulerSettings{1, open_jobs, preempt_after, 500ms, lost_threads};
}

TEST(HashScheduler, TheJobServedLeastGoesNextTheOlderOnATie) {
    ManualScheduler manual(one_thread());
    Log log;
    manual.submit("A", log, 4);
    manual.submit("B", log, 2);
    manual.run_all();
    EXPECT_EQ(log, (Log{"A+", "A1", "B+", "B1", "A2", "B2", "B=", "A3", "A4", "A="}));
}

// However far the long jobs are, a new one runs alone until it has caught up with them.
TEST(HashScheduler, ANewJobIsDoneBeforeLongOnesGoFurther) {
    ManualScheduler manual(one_thread());
    Log log;
    auto first = manual.submit("A", log, 0);
    auto second = manual.submit("B", log, 0);
    second->on_slice = [&](int done) {
        if (done == 20) manual.submit("C", log, 3);
        if (done == 22) first->cancel = second->cancel = true;
    };
    manual.run_all();
    const auto at = std::find(log.begin(), log.end(), "B20");
    ASSERT_NE(at, log.end());
    EXPECT_EQ(Log(at, at + 6), (Log{"B20", "C+", "C1", "C2", "C3", "C="}));
    EXPECT_EQ(first->ends, 1);
    EXPECT_EQ(second->ends, 1);
}

// A cancelled job ends before its next step, begun or not, and ends only once.
TEST(HashScheduler, ACancelledJobStopsAtItsNextStep) {
    ManualScheduler manual(one_thread(1));
    Log log;
    auto running = manual.submit("A", log, 0);
    auto waiting = manual.submit("B", log, 5);
    waiting->cancel = true;  // its client left while it waited for a place
    running->on_slice = [&](int done) {
        if (done == 3) running->cancel = true;
    };
    manual.run_all();
    EXPECT_EQ(log, (Log{"B!", "A+", "A1", "A2", "A3", "A!"}));
    EXPECT_EQ(manual.scheduler->open_jobs(), 0u);
}

TEST(HashScheduler, AJobThatCannotBeginEndsAsFailed) {
    ManualScheduler manual(one_thread());
    Log log;
    auto job = std::make_shared<FakeJob>("A", log, 3, manual.clock);
    job->can_begin = false;
    manual.scheduler->submit(job);
    manual.run_all();
    EXPECT_EQ(log, (Log{"Ax", "Ax"}));  // the begin's own mark, then its end
}

// Past the bound of open jobs, a job waits without beginning; it begins once one has ended.
TEST(HashScheduler, OpenJobsAreBoundedTheRestWaitUnbegun) {
    ManualScheduler manual(one_thread(2));
    Log log;
    manual.submit("A", log, 2);
    auto second = manual.submit("B", log, 0);
    manual.submit("C", log, 1);
    second->on_slice = [&](int done) {
        if (done == 1) {
            EXPECT_EQ(manual.scheduler->open_jobs(), 2u);
            EXPECT_EQ(manual.scheduler->waiting_jobs(), 1u);
        }
        if (done == 4) second->cancel = true;
    };
    manual.run_all();
    EXPECT_EQ(log, (Log{"B+", "B1", "C+", "C1", "C=", "A+", "A1", "A2", "A=", "B2", "B3", "B4", "B!"}));
}

// Waiting jobs take a free place newest first: a client that comes during a crowd is not queued
// behind it, and the older jobs still waiting never push it out, though it is past the threshold.
TEST(HashScheduler, WaitingJobsTakeAPlaceNewestFirstAndNeverPushOutANewerOne) {
    ManualScheduler manual(one_thread(1, 150us));
    Log log;
    manual.submit("A", log, 1);
    manual.submit("B", log, 1);
    manual.submit("C", log, 3);
    manual.run_all();
    EXPECT_EQ(log, (Log{"C+", "C1", "C2", "C3", "C=", "B+", "B1", "B=", "A+", "A1", "A="}));
}

// When every place is taken, the job served longest among those past the threshold ends early for
// the one that waits (here the younger of two, though both are past it).
TEST(HashScheduler, AWaitingJobTakesThePlaceOfTheOneServedMost) {
    ManualScheduler manual(one_thread(2, 150us));
    Log log;
    auto first = manual.submit("A", log, 0);
    auto second = manual.submit("B", log, 0);
    second->cost = 500us;
    first->on_slice = [&](int done) {
        if (done == 2) manual.submit("C", log, 1);
        if (done == 3) first->cancel = true;
    };
    manual.run_all();
    EXPECT_EQ(log, (Log{"A+", "A1", "B+", "B1", "A2", "B^", "C+", "C1", "C=", "A3", "A!"}));
    EXPECT_EQ(second->ends, 1);
}

// A job given up by its owner (its client reset the stream) makes room for a waiting one before
// any job is ended for it, and a newcomer given up before its turn ends unbegun, ending nobody.
TEST(HashScheduler, AJobGivenUpMakesRoomAndAGivenUpNewcomerEndsNobody) {
    ManualScheduler manual(one_thread(2, 150us));
    Log log;
    auto first = manual.submit("A", log, 0);
    auto second = manual.submit("B", log, 0);
    std::shared_ptr<FakeJob> endless;
    first->on_slice = [&](int done) {
        if (done == 2) {
            second->drop = true;
            manual.submit("C", log, 1);
        }
        if (done == 3) {
            endless = manual.submit("E", log, 0);  // every place taken again
            manual.submit("D", log, 1)->drop = true;
        }
        if (done == 4) first->cancel = endless->cancel = true;
    };
    manual.run_all();
    // No "A^": A, past the threshold, is never ended for C or D.
    EXPECT_EQ(log, (Log{"A+", "A1", "B+", "B1", "A2", "B!", "C+", "C1", "C=", "A3", "D!", "E+", "E1", "E2", "E3", "A4",
                        "E!", "A!"}));
}

// Service is counted in time: a file whose reads are slow gets no more of the runner's time than a
// quick one, which takes 50 slices of its own for each slow one.
TEST(HashScheduler, ASlowJobGetsNoMoreTimeThanAQuickOne) {
    ManualScheduler manual(one_thread());
    Log log;
    auto slow = manual.submit("S", log, 0);
    auto quick = manual.submit("Q", log, 0);
    slow->cost = 50ms;
    quick->cost = 1ms;
    slow->on_slice = [&](int done) {
        if (done == 3) slow->cancel = quick->cancel = true;
    };
    manual.run_all();
    const auto count_between = [&](const std::string& from, const std::string& to) {
        const auto begin = std::find(log.begin(), log.end(), from);
        const auto end = std::find(log.begin(), log.end(), to);
        return std::count_if(begin, end, [](const std::string& step) { return step[0] == 'Q'; });
    };
    EXPECT_EQ(count_between("S1", "S2"), 51);  // its begin and 50 slices
    EXPECT_EQ(count_between("S2", "S3"), 50);
}

// A step that does not return within the stall time (the test's clock jumps while it runs) gives
// up its runner's place: a new runner serves the others meanwhile. Once it returns, its thread is
// a runner again, the place being free.
TEST(HashScheduler, AFrozenStepsThreadIsReplaced) {
    ManualScheduler manual(one_thread());
    Log log;
    auto frozen = manual.submit("A", log, 2);
    manual.submit("B", log, 1);
    frozen->on_slice = [&](int done) {
        if (done != 1) return;
        manual.clock.now += 400ms;
        manual.scheduler->check_stalls();
        EXPECT_EQ(manual.scheduler->lost_threads(), 0u) << "not yet past the stall time";
        manual.clock.now += 100ms;
        manual.scheduler->check_stalls();
        EXPECT_EQ(manual.scheduler->lost_threads(), 1u);
        EXPECT_EQ(manual.scheduler->running_slices(), 0u);
        ASSERT_EQ(manual.runners.size(), 1u) << "a replacement runner";
        manual.run_all();  // the replacement, while the frozen read still runs
    };
    manual.run_all();
    EXPECT_EQ(log, (Log{"A+", "A1", "B+", "B1", "B=", "A2", "A="}));
    EXPECT_EQ(manual.scheduler->lost_threads(), 0u);
    EXPECT_EQ(manual.scheduler->open_jobs(), 0u);
}

// Lost threads are bounded: at the bound a further frozen step keeps its place, and the jobs left
// wait for a step to return. Nothing ends early for it. (Three users, each within its share.)
TEST(HashScheduler, LostThreadsStopAtTheirBound) {
    ManualScheduler manual(one_thread(8, 1h, 1));
    Log log;
    auto first = manual.submit("A", log, 2, "u1");
    auto second = manual.submit("B", log, 2, "u2");
    manual.submit("C", log, 1, "u3");
    // The first slices of A and then B freeze.
    const auto freeze = [&](std::size_t lost_after, std::size_t runners_after) {
        manual.clock.now += 1s;
        manual.scheduler->check_stalls();
        EXPECT_EQ(manual.scheduler->lost_threads(), lost_after);
        EXPECT_EQ(manual.runners.size(), runners_after);
        manual.run_all();
    };
    first->on_slice = [&](int done) {
        if (done == 1) freeze(1, 1);
    };
    second->on_slice = [&](int done) {
        if (done == 1) freeze(1, 0);  // at the bound: no replacement, C waits
    };
    manual.run_all();
    EXPECT_EQ(log, (Log{"A+", "A1", "B+", "B1", "C+", "C1", "C=", "B2", "B=", "A2", "A="}));
    EXPECT_EQ(manual.scheduler->lost_threads(), 0u);
}

// Users first: two users hashing get half the time each however many files each has open, and a
// user who comes later starts level with them, not credited for the time it was away.
TEST(HashScheduler, HashingTimeIsSharedByUserFirst) {
    ManualScheduler manual(one_thread());
    Log log;
    std::vector<std::shared_ptr<FakeJob>> jobs;
    for (const char* name : {"A", "B", "C", "D"}) jobs.push_back(manual.submit(name, log, 0, "crowd"));
    jobs.push_back(manual.submit("V", log, 0, "victim"));
    jobs[0]->on_slice = [&](int done) {
        if (done == 10) jobs.push_back(manual.submit("L", log, 0, "late"));
        if (done == 20)
            for (auto& job : jobs) job->cancel = true;
    };
    manual.run_all();
    const auto slices_of = [&](const std::string& names, std::size_t from, std::size_t to) {
        return static_cast<double>(std::count_if(
            log.begin() + static_cast<std::ptrdiff_t>(from), log.begin() + static_cast<std::ptrdiff_t>(to),
            [&](const std::string& step) { return names.find(step[0]) != std::string::npos && step.back() != '+'; }));
    };
    const auto at = [&](const std::string& step) {
        return static_cast<std::size_t>(std::find(log.begin(), log.end(), step) - log.begin());
    };
    // Before the late user: as many slices for the victim's one file as for the crowd's four.
    const std::size_t late = at("L+");
    ASSERT_LT(late, log.size());
    EXPECT_NEAR(slices_of("V", 0, late), slices_of("ABCD", 0, late), 1);
    // After it: a third each, the late user's from the level of the others.
    const std::size_t end = at("A20");
    EXPECT_NEAR(slices_of("L", late, end), slices_of("V", late, end), 1);
    EXPECT_NEAR(slices_of("L", late, end), slices_of("ABCD", late, end), 1);
}

// A start that must take a place takes it from the user holding the most places, whatever its
// service; that user's newcomers never take a place back from a user holding fewer.
TEST(HashScheduler, APlaceIsTakenFromTheUserHoldingTheMost) {
    ManualScheduler manual(one_thread(4));  // the threshold (1 h) is never reached
    Log log;
    std::vector<std::shared_ptr<FakeJob>> crowd;
    for (const char* name : {"A", "B", "C", "D"}) crowd.push_back(manual.submit(name, log, 0, "crowd"));
    int steps = 0;
    const auto crowd_step = [&](int) {
        ++steps;
        if (steps == 2) manual.submit("V", log, 3, "victim");
        if (steps == 3) crowd.push_back(manual.submit("E", log, 0, "crowd"));  // a re-sent start of the crowd
        if (steps == 4) {
            EXPECT_EQ(manual.scheduler->waiting_jobs(), 1u) << "the crowd's newcomer waits";
            EXPECT_EQ(manual.scheduler->open_jobs(), 4u);
        }
        if (steps == 12)
            for (auto& job : crowd) job->cancel = true;
    };
    for (auto& job : crowd) job->on_slice = crowd_step;
    manual.run_all();
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& step) { return step.back() == '^'; }), 1)
        << "one of the crowd's jobs made room";
    EXPECT_NE(std::find(log.begin(), log.end(), "V="), log.end()) << "the victim's job was never pushed out";
}

// A job that waits for a place longer than the limit is ended as busy, however many newer ones
// overtake it.
TEST(HashScheduler, AWaitingJobIsAnsweredWithinTheLimit) {
    HashSchedulerSettings settings = one_thread(1);
    settings.wait_limit = 10ms;
    ManualScheduler manual(settings);
    Log log;
    auto open = manual.submit("A", log, 0, "u");
    open->on_slice = [&](int done) {
        if (done == 1) manual.submit("B", log, 1, "u");
        if (done == 50) manual.submit("C", log, 1, "u");
        if (done == 200) open->cancel = true;
    };
    manual.run_all();
    // A runs 100 us a slice: B's 10 ms are over after A's 101st slice, C's after its 150th.
    const auto position = [&](const std::string& step) {
        return std::find(log.begin(), log.end(), step) - log.begin();
    };
    EXPECT_EQ(position("B^"), position("A101") + 1);
    EXPECT_EQ(position("C^"), position("A150") + 1);
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& step) { return step[0] != 'A'; }), 2)
        << "neither began";
}

// A user's frozen files hold at most its share of the lost threads (one of four here, two users
// and a share kept back for a user yet to come): its next file waits alone, and another user's
// job goes on while they are frozen.
TEST(HashScheduler, AUsersFrozenFilesTakeOnlyItsShareOfLostThreads) {
    ManualScheduler manual(one_thread(8, 1h, 4));
    Log log;
    auto frozen = manual.submit("F", log, 1, "crowd");
    manual.submit("G", log, 1, "crowd");
    manual.submit("V", log, 1, "victim");
    frozen->on_slice = [&](int) {
        manual.clock.now += 1s;
        manual.scheduler->check_stalls();
        EXPECT_EQ(manual.scheduler->lost_threads(), 1u);
        manual.run_all();
        // While V's user hashes, G, of the frozen user, does not begin; once V is done, the
        // frozen user's share is the whole again (but for the share kept back).
        const Log while_frozen(log.begin(), log.begin() + 5);
        EXPECT_EQ(while_frozen, (Log{"F+", "F1", "V+", "V1", "V="}));
        EXPECT_EQ(manual.scheduler->lost_threads(), 1u);
    };
    manual.run_all();
    EXPECT_NE(std::find(log.begin(), log.end(), "G="), log.end());
    EXPECT_EQ(log.back(), "F=");
}

TEST(HashScheduler, RunnersLeaveTheWorkersACore) {
    const std::pair<std::size_t, std::size_t> cases[] = {
        {0, 1},  // the count unknown
        {1, 1}, {2, 1}, {3, 2}, {4, 3}, {HASH_THREADS_MAX + 1, HASH_THREADS_MAX}, {64, HASH_THREADS_MAX},
    };
    for (const auto& [cores, runners] : cases) EXPECT_EQ(hash_runners(cores), runners) << cores << " cores";
}

// With real threads: never more slices at once than the lane's bound, everything ends, and the
// runtime drops what is left when it stops.
struct CountingJob final : SlicedJob {
    CountingJob(std::atomic<int>& running_now, std::atomic<int>& most_running, std::atomic<int>& ended_jobs)
        : running(running_now), most(most_running), ended(ended_jobs) {}
    bool begin() override { return true; }
    Slice slice() override {
        const int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {}
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        --running;
        return Slice{++done == 20};
    }
    bool cancelled() override { return false; }
    void end(End) override { ++ended; }
    std::atomic<int>& running;
    std::atomic<int>& most;
    std::atomic<int>& ended;
    int done = 0;
};

TEST(HashScheduler, SlicesOnTheRuntimeStayWithinTheHashLane) {
    std::atomic<int> running{0}, most{0}, ended{0};
    constexpr int jobs = 12;
    {
        BlockingPoolSettings settings{2, std::chrono::milliseconds(50), HashSchedulerSettings{2, 4, 1h}};
        Runtime runtime(1, settings);
        std::promise<bool> submitted;
        boost::asio::post(runtime.first_worker(), [&] {
            bool all = true;
            for (int i = 0; i < jobs; ++i) all = run_sliced(std::make_shared<CountingJob>(running, most, ended)) && all;
            submitted.set_value(all);
        });
        ASSERT_TRUE(submitted.get_future().get());
        EXPECT_TRUE(test::eventually([&] { return ended == jobs; }));
        EXPECT_LE(most.load(), 2);
        EXPECT_EQ(runtime.hash_scheduler().open_jobs(), 0u);
        EXPECT_TRUE(test::eventually([&] { return runtime.blocking_threads() == 0; }));
    }
    EXPECT_FALSE(run_sliced(std::make_shared<CountingJob>(running, most, ended))) << "no runtime on this thread";
}

// A job whose first slice blocks until the test lets it go, as a read of a frozen file system does.
struct FrozenJob final : SlicedJob {
    FrozenJob(std::shared_future<void> released, std::atomic<int>& ended_jobs)
        : release(std::move(released)), ended(ended_jobs) {}
    bool begin() override { return true; }
    Slice slice() override {
        release.wait();
        return Slice{true};
    }
    bool cancelled() override { return false; }
    void end(End) override { ++ended; }
    std::shared_future<void> release;
    std::atomic<int>& ended;
};

// With real threads and the watchdog: two frozen reads on a single runner lose their threads, the
// lane makes room for their replacements, and an ordinary job ends while both are still frozen.
TEST(HashScheduler, FrozenReadsOnTheRuntimeDoNotHoldTheLane) {
    std::atomic<int> running{0}, most{0}, ended{0}, frozen_ended{0};
    std::promise<void> release;
    {
        BlockingPoolSettings settings{2, std::chrono::milliseconds(50),
                                      HashSchedulerSettings{1, 8, 1h, std::chrono::milliseconds(50), 2}};
        Runtime runtime(1, settings);
        const std::size_t idle_threads = runtime.blocking_threads();
        boost::asio::post(runtime.first_worker(), [&] {
            const std::shared_future<void> released = release.get_future().share();
            run_sliced(std::make_shared<FrozenJob>(released, frozen_ended), "u1");
            run_sliced(std::make_shared<FrozenJob>(released, frozen_ended), "u2");
        });
        EXPECT_TRUE(test::eventually([&] { return runtime.hash_scheduler().lost_threads() == 2; }));
        boost::asio::post(runtime.first_worker(),
                          [&] { run_sliced(std::make_shared<CountingJob>(running, most, ended), "u3"); });
        EXPECT_TRUE(test::eventually([&] { return ended == 1; }));
        EXPECT_EQ(frozen_ended.load(), 0);
        EXPECT_LE(runtime.blocking_threads(), idle_threads + 3) << "one runner and two lost threads";
        release.set_value();
        EXPECT_TRUE(test::eventually([&] { return frozen_ended == 2; }));
        EXPECT_TRUE(test::eventually([&] { return runtime.hash_scheduler().lost_threads() == 0; }));
    }
}

}  // namespace
}  // namespace zerlo
