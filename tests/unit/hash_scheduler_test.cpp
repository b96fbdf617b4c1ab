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

struct FakeJob final : SlicedJob {
    FakeJob(std::string job_name, Log& steps, int job_slices)
        : name(std::move(job_name)), log(steps), slices(job_slices) {}

    bool begin() override {
        log.push_back(name + (can_begin ? "+" : "x"));
        return can_begin;
    }
    Slice slice() override {
        ++done;
        log.push_back(name + std::to_string(done));
        if (on_slice) on_slice(done);
        return Slice{bytes, slices > 0 && done >= slices};
    }
    bool cancelled() override { return cancel; }
    void end(End how) override {
        static constexpr const char* marks[] = {"=", "x", "!", "^"};
        log.push_back(name + marks[static_cast<int>(how)]);
        ++ends;
    }

    std::string name;
    Log& log;
    int slices;                 // 0: endless
    std::uint64_t bytes = 100;  // per slice
    int done = 0;
    int ends = 0;
    bool can_begin = true;
    bool cancel = false;
    std::function<void(int)> on_slice;
};

// A scheduler whose runners are run by the test, one at a time, on its own thread: every order
// is deterministic.
struct ManualScheduler {
    explicit ManualScheduler(HashSchedulerSettings settings)
        : scheduler(std::make_shared<HashScheduler>(
              settings, [this](std::function<void()> runner) { runners.push_back(std::move(runner)); })) {}
    void run_all() {
        while (!runners.empty()) {
            auto runner = std::move(runners.front());
            runners.erase(runners.begin());
            runner();
        }
    }
    std::shared_ptr<FakeJob> submit(std::string name, Log& log, int slices) {
        auto job = std::make_shared<FakeJob>(std::move(name), log, slices);
        scheduler->submit(job);
        return job;
    }
    std::vector<std::function<void()>> runners;
    std::shared_ptr<HashScheduler> scheduler;
};

HashSchedulerSettings one_thread(std::size_t open_jobs = 8, std::uint64_t preempt_after = 1u << 30) {
    return HashSchedulerSettings{1, open_jobs, preempt_after};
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
    EXPECT_EQ(log, (Log{"A+", "A1", "A2", "A3", "A!", "B!"}));
    EXPECT_EQ(manual.scheduler->open_jobs(), 0u);
}

TEST(HashScheduler, AJobThatCannotBeginEndsAsFailed) {
    ManualScheduler manual(one_thread());
    Log log;
    auto job = std::make_shared<FakeJob>("A", log, 3);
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
    EXPECT_EQ(log, (Log{"A+", "A1", "B+", "B1", "A2", "A=", "C+", "C1", "C=", "B2", "B3", "B4", "B!"}));
}

// When every place is taken, the job open longest among those past the threshold ends early for
// the one that waits (here the older of two, though the younger has read more); below the
// threshold nobody is ended.
TEST(HashScheduler, AWaitingJobTakesThePlaceOfTheOldestFarAlong) {
    ManualScheduler manual(one_thread(2, 350));
    Log log;
    auto first = manual.submit("A", log, 0);
    auto second = manual.submit("B", log, 0);
    second->bytes = 500;
    first->on_slice = [&](int done) {
        if (done == 4) manual.submit("C", log, 1);
    };
    second->on_slice = [&](int done) {
        if (done == 3) second->cancel = true;
    };
    manual.run_all();
    const Log expected_start{"A+", "A1", "B+", "B1", "A2", "A3", "A4", "A^", "C+", "C1", "C="};
    ASSERT_GE(log.size(), expected_start.size()) << ::testing::PrintToString(log);
    EXPECT_EQ(Log(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(expected_start.size())), expected_start);
    EXPECT_EQ(first->ends, 1);
    EXPECT_EQ(second->ends, 1);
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
        return Slice{1, ++done == 20};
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
        BlockingPoolSettings settings{2, std::chrono::milliseconds(50), HashSchedulerSettings{2, 4, 1u << 30}};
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

}  // namespace
}  // namespace zerlo
