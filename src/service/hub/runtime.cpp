#include "service/hub/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace zerlo {
namespace {

namespace asio = boost::asio;

// Beyond this many handlers blocked at once, no more spare threads start: a blocked worker then
// holds up its own connections until its handler returns.
constexpr std::size_t SPARE_LIMIT = 64;

}  // namespace

struct Worker {
    // The default concurrency hint keeps the scheduler's locking and cross-thread wake-ups: a spare
    // thread may run the context beside its owner.
    asio::io_context context;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
};

struct BlockingScope::Lend {
    Lend(Runtime::State& state, Worker& lent) : runtime(state), worker(lent) {}

    Runtime::State& runtime;
    Worker& worker;
    std::atomic<bool> done{false};
};

struct Runtime::State {
    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<std::thread> threads;

    std::mutex mutex;
    std::condition_variable wake;
    std::vector<std::shared_ptr<BlockingScope::Lend>> lends;  // waiting for a spare
    std::vector<std::thread> spares;
    std::size_t idle_spares = 0;  // spares neither running a lend nor promised one
    bool stopping = false;
};

namespace {

// The worker whose context the current thread runs, if any.
struct Current {
    Runtime::State* runtime = nullptr;
    Worker* worker = nullptr;
};
thread_local Current current;

void run_lend(BlockingScope::Lend& lend) {
    current = {&lend.runtime, &lend.worker};
    asio::io_context& context = lend.worker.context;
    while (!lend.done.load(std::memory_order_acquire) && !context.stopped()) context.run_one();
    current = {};
    // A handler run here may have queued work without waking the owner (Asio keeps it for the
    // running thread, which is leaving): wake a thread that stays.
    asio::post(context, [] {});
}

void spare_loop(Runtime::State& state) {
    std::unique_lock lock(state.mutex);
    for (;;) {
        state.wake.wait(lock, [&state] { return state.stopping || !state.lends.empty(); });
        if (state.stopping) return;
        std::shared_ptr<BlockingScope::Lend> lend = std::move(state.lends.back());
        state.lends.pop_back();
        lock.unlock();
        run_lend(*lend);
        lend.reset();
        lock.lock();
        ++state.idle_spares;
    }
}

}  // namespace

Runtime::Runtime(std::size_t worker_threads) : state_(std::make_unique<State>()) {
    const std::size_t count = std::max<std::size_t>(1, worker_threads);
    state_->workers.reserve(count);
    state_->threads.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto worker = std::make_unique<Worker>();
        worker->guard.emplace(worker->context.get_executor());
        state_->workers.push_back(std::move(worker));
    }
    for (const std::unique_ptr<Worker>& worker : state_->workers) {
        state_->threads.emplace_back([state = state_.get(), worker = worker.get()] {
            current = {state, worker};
            // A handler that throws is a broken invariant: let it end the process.
            worker->context.run();
        });
    }
}

Runtime::~Runtime() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    for (const std::unique_ptr<Worker>& worker : state_->workers) {
        worker->guard.reset();
        worker->context.stop();
    }
    for (std::thread& spare : state_->spares) spare.join();
    for (std::thread& thread : state_->threads) thread.join();
}

boost::asio::io_context& Runtime::workers() { return state_->workers.front()->context; }

boost::asio::io_context& Runtime::next_worker() noexcept {
    Worker& worker = *state_->workers[next_];
    next_ = (next_ + 1) % state_->workers.size();
    return worker.context;
}

std::size_t Runtime::worker_count() const noexcept { return state_->threads.size(); }

BlockingScope::BlockingScope() {
    if (current.worker == nullptr) return;
    Runtime::State& state = *current.runtime;
    auto lend = std::make_shared<Lend>(state, *current.worker);
    {
        std::lock_guard lock(state.mutex);
        if (state.stopping) return;
        if (state.idle_spares == 0) {
            if (state.spares.size() >= SPARE_LIMIT) return;
            try {
                state.spares.emplace_back(spare_loop, std::ref(state));
            } catch (const std::system_error&) {
                return;  // no thread to spare: block in place
            }
            ++state.idle_spares;
        }
        --state.idle_spares;
        state.lends.push_back(lend);
    }
    state.wake.notify_one();
    lend_ = std::move(lend);
}

BlockingScope::~BlockingScope() {
    if (!lend_) return;
    lend_->done.store(true, std::memory_order_release);
    // Wakes the spare if it waits inside the context, so that it leaves now.
    asio::post(lend_->worker.context, [] {});
}

}  // namespace zerlo
