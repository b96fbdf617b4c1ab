#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <future>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "service/hub/runtime/runtime.h"
#include "test_support.h"

namespace zerlo {
namespace {

namespace asio = boost::asio;

constexpr std::chrono::seconds PATIENCE{20};

// Runs `work` on `context` and waits for it to finish.
template <typename Work>
bool ran_on(asio::io_context& context, Work work) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    asio::post(context, [done, work]() mutable {
        work();
        done->set_value();
    });
    return finished.wait_for(PATIENCE) == std::future_status::ready;
}

// A gate that blocking jobs wait at until it opens.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    std::atomic<int> waiting{0};
    std::atomic<int> passed{0};

    void pass() {
        ++waiting;
        std::unique_lock lock(mutex);
        opened.wait_for(lock, PATIENCE, [this] { return open; });
        ++passed;
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        opened.notify_all();
    }
};

// More blocking jobs than the pool has threads: the worker keeps serving, the pool never grows
// beyond its bound, the rest wait in turn and all of them run in the end.
TEST(Runtime, BlockingJobsNeverHoldUpTheWorkerAndStayBounded) {
    Runtime runtime(1, BlockingPoolSettings{3, std::chrono::milliseconds(50)});
    auto gate = std::make_shared<Gate>();
    constexpr int jobs = 10;
    ASSERT_TRUE(ran_on(runtime.first_worker(), [gate] {
        for (int i = 0; i < jobs; ++i) run_blocking([gate] { gate->pass(); });
    }));
    ASSERT_TRUE(test::eventually([&] { return gate->waiting == 3; }));
    EXPECT_EQ(runtime.blocking_threads(), 3u);
    EXPECT_EQ(runtime.blocking_queued(), std::size_t{jobs - 3});
    EXPECT_TRUE(ran_on(runtime.first_worker(), [] {}));
    gate->release();
    EXPECT_TRUE(test::eventually([&] { return gate->passed == jobs; }));
    // Idle pool threads end; a later job starts one again.
    EXPECT_TRUE(test::eventually([&] { return runtime.blocking_threads() == 0; }));
    std::promise<void> ran;
    ASSERT_TRUE(ran_on(runtime.first_worker(), [&ran] { run_blocking([&ran] { ran.set_value(); }); }));
    EXPECT_EQ(ran.get_future().wait_for(PATIENCE), std::future_status::ready);
}

// The end of the runtime drops the queued jobs without running them and waits for the running
// one (which may post to a worker). Here the running job can only finish once the queued one has
// been dropped.
TEST(Runtime, EndDropsQueuedJobsAndWaitsForTheRunningOne) {
    struct OpenWhenDropped {
        explicit OpenWhenDropped(std::shared_ptr<Gate> opened) : gate(std::move(opened)) {}
        std::shared_ptr<Gate> gate;
        ~OpenWhenDropped() { gate->release(); }
    };
    auto gate = std::make_shared<Gate>();
    auto queued_ran = std::make_shared<std::atomic<bool>>(false);
    {
        Runtime runtime(1, BlockingPoolSettings{1, std::chrono::milliseconds(50)});
        ASSERT_TRUE(ran_on(runtime.first_worker(), [gate, queued_ran] {
            run_blocking([gate] { gate->pass(); });
            run_blocking([token = std::make_shared<OpenWhenDropped>(gate), queued_ran] { *queued_ran = true; });
        }));
        ASSERT_TRUE(test::eventually([&] { return gate->waiting == 1; }));
    }
    EXPECT_EQ(gate->passed.load(), 1);
    EXPECT_FALSE(*queued_ran);
}

TEST(Runtime, BlockingJobOutsideAWorkerRunsInPlace) {
    const auto caller = std::this_thread::get_id();
    std::thread::id ran_on_thread;
    run_blocking([&] { ran_on_thread = std::this_thread::get_id(); });
    EXPECT_EQ(ran_on_thread, caller);
}

TEST(Runtime, ConnectionsGoToTheWorkersInTurn) {
    Runtime runtime(2);
    EXPECT_EQ(runtime.worker_count(), 2u);
    asio::io_context& first = runtime.next_worker();
    asio::io_context& second = runtime.next_worker();
    EXPECT_NE(&first, &second);
    EXPECT_EQ(&runtime.next_worker(), &first);
    EXPECT_EQ(&runtime.first_worker(), &first);
    for (asio::io_context* context : {&first, &second}) EXPECT_TRUE(ran_on(*context, [] {}));
}

TEST(Runtime, AtLeastOneWorker) {
    Runtime runtime(0);
    EXPECT_EQ(runtime.worker_count(), 1u);
    EXPECT_TRUE(ran_on(runtime.next_worker(), [] {}));
}

}  // namespace
}  // namespace zerlo
