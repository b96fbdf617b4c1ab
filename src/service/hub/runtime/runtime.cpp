#include "service/hub/runtime/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "service/hub/platform/error_output.h"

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

    // The blocking pool. Its threads are detached and hold the state alive; the runtime's end
    // waits until the last of them has left.
    BlockingPoolSettings blocking;
    mutable std::mutex mutex;
    std::condition_variable wake;  // a job queued, or stopping
    std::condition_variable left;  // a pool thread ended
    std::deque<std::function<void()>> queue;
    std::size_t pool_threads = 0;
    std::size_t idle_threads = 0;
    bool stopping = false;
    std::weak_ptr<State> self;
};

namespace {

// The runtime whose worker the current thread runs, if any.
thread_local Runtime::State* current = nullptr;

void pool_loop(const std::shared_ptr<Runtime::State>& state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        ++state->idle_threads;
        const bool woken = state->wake.wait_for(lock, state->blocking.idle,
                                                [&state] { return state->stopping || !state->queue.empty(); });
        --state->idle_threads;
        if (!woken || state->stopping) break;
        std::function<void()> job = std::move(state->queue.front());
        state->queue.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // what the job holds goes before the lock is taken again
        lock.lock();
    }
    --state->pool_threads;
    state->left.notify_all();
}

}  // namespace

Runtime::Runtime(std::size_t worker_threads, BlockingPoolSettings blocking) : state_(std::make_shared<State>()) {
    state_->self = state_;
    state_->blocking = blocking;
    state_->blocking.threads = std::max<std::size_t>(1, blocking.threads);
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
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->queue.clear();
    state_->wake.notify_all();
    // A job still running may post its result to a worker's context: wait for it.
    state_->left.wait(lock, [this] { return state_->pool_threads == 0; });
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
    return state_->pool_threads;
}

std::size_t Runtime::blocking_queued() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
}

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
    {
        std::unique_lock lock(state->mutex);
        if (state->stopping) return;
        state->queue.push_back(std::move(job));
        if (state->idle_threads >= state->queue.size() || state->pool_threads >= state->blocking.threads) {
            state->wake.notify_one();
            return;
        }
        // The pool thread keeps the state alive for as long as it runs.
        std::shared_ptr<Runtime::State> owner = state->self.lock();
        try {
            std::thread(pool_loop, owner).detach();
            ++state->pool_threads;
            return;
        } catch (const std::system_error&) {
            if (state->pool_threads > 0) return;  // a running pool thread takes it in turn
            job = std::move(state->queue.back());
            state->queue.pop_back();
        }
    }
    // No pool thread at all: blocking in place still answers, if late.
    job();
}

}  // namespace zerlo
