#include "service/hub/runtime/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "service/hub/platform/error_output.h"
#include "service/hub/runtime/thread_priority.h"

namespace zerlo {
namespace {

namespace asio = boost::asio;

struct Worker {
    asio::io_context context{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
};

}  // namespace

struct Runtime::State {
    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<std::thread> threads;

    // The blocking pool, one lane per kind of work so that one kind never waits for another.
    // Its threads are detached and hold the state alive; the runtime's end waits until the last
    // of them has left.
    struct Lane {
        std::size_t bound = 1;
        std::condition_variable wake;  // a job queued, or stopping
        std::deque<std::function<void()>> queue;
        std::size_t pool_threads = 0;
        std::size_t idle_threads = 0;
    };
    BlockingPoolSettings blocking;
    mutable std::mutex mutex;
    std::condition_variable left;  // a pool thread ended
    std::array<Lane, 2> lanes;
    bool stopping = false;
    std::weak_ptr<State> self;
    std::shared_ptr<HashScheduler> hashes;
};

namespace {

// The runtime whose worker or pool thread the current thread is, if any.
thread_local Runtime::State* current = nullptr;

Runtime::State::Lane& lane_of(Runtime::State& state, BlockingLane lane) {
    return state.lanes[static_cast<std::size_t>(lane)];
}

void pool_loop(const std::shared_ptr<Runtime::State>& state, BlockingLane which) {
    current = state.get();
    Runtime::State::Lane& lane = lane_of(*state, which);
    std::unique_lock lock(state->mutex);
    for (;;) {
        ++lane.idle_threads;
        const bool woken =
            lane.wake.wait_for(lock, state->blocking.idle, [&] { return state->stopping || !lane.queue.empty(); });
        --lane.idle_threads;
        if (!woken || state->stopping) break;
        std::function<void()> job = std::move(lane.queue.front());
        lane.queue.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // what the job holds goes before the lock is taken again
        lock.lock();
    }
    --lane.pool_threads;
    state->left.notify_all();
}

// Queues `job` on one lane of `state`'s pool, starting a thread for it when the lane has none
// idle and is below its bound.
void post_blocking(Runtime::State& state, BlockingLane which, std::function<void()> job) {
    Runtime::State::Lane& lane = lane_of(state, which);
    {
        std::unique_lock lock(state.mutex);
        if (state.stopping) return;
        lane.queue.push_back(std::move(job));
        if (lane.idle_threads >= lane.queue.size() || lane.pool_threads >= lane.bound) {
            lane.wake.notify_one();
            return;
        }
        // The pool thread keeps the state alive for as long as it runs.
        std::shared_ptr<Runtime::State> owner = state.self.lock();
        try {
            std::thread(pool_loop, owner, which).detach();
            ++lane.pool_threads;
            return;
        } catch (const std::system_error&) {
            if (lane.pool_threads > 0) return;  // a running pool thread takes it in turn
            job = std::move(lane.queue.back());
            lane.queue.pop_back();
        }
    }
    // No pool thread at all: blocking in place still answers, if late.
    job();
}

}  // namespace

Runtime::Runtime(std::size_t worker_threads, BlockingPoolSettings blocking) : state_(std::make_shared<State>()) {
    state_->self = state_;
    state_->blocking = blocking;
    state_->blocking.threads = std::max<std::size_t>(1, blocking.threads);
    lane_of(*state_, BlockingLane::control).bound = state_->blocking.threads;
    // The hash lane has room for the runners and for the threads lost in frozen reads beside them.
    lane_of(*state_, BlockingLane::hash).bound =
        std::max<std::size_t>(1, blocking.hashing.threads) + blocking.hashing.lost_threads;
    // Its slices run on the hash lane. Its watchdog may outlive the runtime: it finds the state gone.
    state_->hashes = std::make_shared<HashScheduler>(
        blocking.hashing,
        [weak = std::weak_ptr<State>(state_)](std::function<void()> job) {
            if (std::shared_ptr<State> state = weak.lock()) post_blocking(*state, BlockingLane::hash, std::move(job));
        },
        set_thread_priority_lowered);
    const std::size_t count = std::max<std::size_t>(1, worker_threads);
    state_->workers.reserve(count);
    state_->threads.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto worker = std::make_unique<Worker>();
        worker->guard.emplace(worker->context.get_executor());
        state_->workers.push_back(std::move(worker));
    }
    for (const std::unique_ptr<Worker>& worker : state_->workers) {
        try {
            state_->threads.emplace_back([state = state_.get(), worker = worker.get()] {
                current = state;
                // A handler that throws is a broken invariant: let it end the process.
                worker->context.run();
            });
        } catch (const std::system_error& error) {
            start_error_ = error.what();
            break;
        }
    }
    if (!start_error_.empty()) {
        for (const std::unique_ptr<Worker>& worker : state_->workers) worker->context.stop();
        for (std::thread& thread : state_->threads) thread.join();
        state_->threads.clear();
    }
}

Runtime::~Runtime() {
    for (const std::unique_ptr<Worker>& worker : state_->workers) {
        worker->guard.reset();
        worker->context.stop();
    }
    for (std::thread& thread : state_->threads) thread.join();
    state_->hashes->stop();
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    std::array<std::deque<std::function<void()>>, 2> dropped;
    for (std::size_t i = 0; i < state_->lanes.size(); ++i) {
        dropped[i] = std::move(state_->lanes[i].queue);
        state_->lanes[i].queue.clear();
        state_->lanes[i].wake.notify_all();
    }
    // Dropped before the wait: a running job may be waiting for what a queued one holds.
    lock.unlock();
    for (auto& queue : dropped) queue.clear();
    lock.lock();
    // A job still running may post its result to a worker's context: wait for it.
    state_->left.wait(lock, [this] {
        return std::all_of(state_->lanes.begin(), state_->lanes.end(),
                           [](const State::Lane& lane) { return lane.pool_threads == 0; });
    });
    lock.unlock();
}

const std::string& Runtime::start_error() const noexcept { return start_error_; }

boost::asio::io_context& Runtime::first_worker() { return state_->workers.front()->context; }

boost::asio::io_context& Runtime::next_worker() noexcept {
    Worker& worker = *state_->workers[next_];
    next_ = (next_ + 1) % state_->workers.size();
    return worker.context;
}

std::size_t Runtime::worker_count() const noexcept { return state_->threads.size(); }

std::size_t Runtime::blocking_threads() const {
    std::lock_guard lock(state_->mutex);
    std::size_t threads = 0;
    for (const State::Lane& lane : state_->lanes) threads += lane.pool_threads;
    return threads;
}

std::size_t Runtime::blocking_queued() const {
    std::lock_guard lock(state_->mutex);
    std::size_t queued = 0;
    for (const State::Lane& lane : state_->lanes) queued += lane.queue.size();
    return queued;
}

HashScheduler& Runtime::hash_scheduler() noexcept { return *state_->hashes; }

void exit_thread_start_failure(const std::string& error) {
    write_error_output("failed to spawn thread: " + error + "\n");
    std::_Exit(EXIT_THREAD_START_FAILURE);
}

void run_blocking(std::function<void()> job) {
    Runtime::State* state = current;
    if (state == nullptr) {
        job();
        return;
    }
    post_blocking(*state, BlockingLane::control, std::move(job));
}

bool run_sliced(const std::shared_ptr<SlicedJob>& job, JobUser user) {
    Runtime::State* state = current;
    if (state == nullptr) return false;
    state->hashes->submit(job, std::move(user));
    return true;
}

}  // namespace zerlo
