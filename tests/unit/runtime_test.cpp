#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <future>
#include <memory>

#include "service/hub/runtime.h"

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

// A handler on the only worker blocks until a later task on that same worker runs: it can only
// finish if its worker's context keeps running elsewhere meanwhile.
bool blocked_handler_lets_others_run(Runtime& runtime, int depth) {
    struct Chain {
        asio::io_context* context;
        std::promise<void> released;
        std::shared_future<void> release;
        std::promise<bool> finished;

        // Each level blocks in turn; the last task releases them all.
        static void block(const std::shared_ptr<Chain>& chain, int level) {
            if (level == 0) {
                chain->released.set_value();
                return;
            }
            asio::post(*chain->context, [chain, level] { block(chain, level - 1); });
            const BlockingScope blocked;
            const bool ok = chain->release.wait_for(PATIENCE) == std::future_status::ready;
            if (level == 1) chain->finished.set_value(ok);
        }
    };
    auto chain = std::make_shared<Chain>();
    chain->context = &runtime.workers();
    chain->release = chain->released.get_future().share();
    std::future<bool> result = chain->finished.get_future();
    asio::post(runtime.workers(), [chain, depth] { Chain::block(chain, depth); });
    return result.wait_for(PATIENCE) == std::future_status::ready && result.get();
}

TEST(Runtime, BlockedHandlerLendsItsWorker) {
    Runtime runtime(1);
    EXPECT_TRUE(blocked_handler_lets_others_run(runtime, 1));
    // The worker serves as before once its handler returned.
    EXPECT_TRUE(ran_on(runtime.workers(), [] {}));
}

TEST(Runtime, NestedBlockedHandlersEachLendTheWorker) {
    Runtime runtime(1);
    EXPECT_TRUE(blocked_handler_lets_others_run(runtime, 4));
    EXPECT_TRUE(blocked_handler_lets_others_run(runtime, 2));  // the spares are reused
    EXPECT_TRUE(ran_on(runtime.workers(), [] {}));
}

TEST(Runtime, BlockingScopeOutsideAWorkerDoesNothing) {
    const BlockingScope blocked;
    Runtime runtime(1);
    EXPECT_TRUE(ran_on(runtime.workers(), [] {}));
}

TEST(Runtime, ConnectionsGoToTheWorkersInTurn) {
    Runtime runtime(2);
    EXPECT_EQ(runtime.worker_count(), 2u);
    asio::io_context& first = runtime.next_worker();
    asio::io_context& second = runtime.next_worker();
    EXPECT_NE(&first, &second);
    EXPECT_EQ(&runtime.next_worker(), &first);
    EXPECT_EQ(&runtime.workers(), &first);
    for (asio::io_context* context : {&first, &second}) EXPECT_TRUE(ran_on(*context, [] {}));
}

TEST(Runtime, AtLeastOneWorker) {
    Runtime runtime(0);
    EXPECT_EQ(runtime.worker_count(), 1u);
    EXPECT_TRUE(ran_on(runtime.next_worker(), [] {}));
}

}  // namespace
}  // namespace zerlo
