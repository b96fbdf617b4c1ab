#pragma once
// The asynchronous runtime: one Asio io_context per worker thread, so a connection's work never
// crosses threads. The thread that creates it keeps running its own work (the accept loop) while
// the workers run connection tasks. Work that blocks runs on a separate pool, so it never holds up
// a worker. The pool has two lanes, each with its own bounded threads: hashing, done in slices by
// the hash scheduler, and the rest (process creation, waiting for a child), which never waits for
// a hash.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "service/hub/limits.h"
#include "service/hub/runtime/hash_scheduler.h"

namespace boost::asio {
class io_context;
}

namespace zerlo {

enum class BlockingLane { control, hash };

struct BlockingPoolSettings {
    std::size_t threads = BLOCKING_THREADS;  // the control lane's bound
    std::chrono::milliseconds idle = BLOCKING_IDLE;
    HashSchedulerSettings hashing = {};  // its runners and lost threads are the hash lane's bound
};

class Runtime {
public:
    // Starts `worker_threads` (at least one) threads, each running its own io_context. When the
    // system refuses one, the others are stopped again and start_error() says why.
    explicit Runtime(std::size_t worker_threads, BlockingPoolSettings blocking = {});
    // Stops the workers: pending tasks are dropped, running blocking work is waited for.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Empty when every worker runs; otherwise the system's text for the thread that did not start.
    const std::string& start_error() const noexcept;

    // The first worker's io_context.
    boost::asio::io_context& first_worker();
    // The worker for a new connection, in turn. Called from one thread (the accept loop).
    boost::asio::io_context& next_worker() noexcept;
    std::size_t worker_count() const noexcept;

    // Threads of the blocking pool alive now, and jobs waiting for one (both lanes).
    std::size_t blocking_threads() const;
    std::size_t blocking_queued() const;
    HashScheduler& hash_scheduler() noexcept;

    struct State;
    State& state() noexcept { return *state_; }

private:
    std::shared_ptr<State> state_;
    std::size_t next_ = 0;
    std::string start_error_;
};

// The exit code of a process whose runtime could not start its workers.
inline constexpr int EXIT_THREAD_START_FAILURE = 4;

// Writes "failed to spawn thread: <error>" to standard error and ends the process at once with
// EXIT_THREAD_START_FAILURE.
[[noreturn]] void exit_thread_start_failure(const std::string& error);

// Runs `job` on the control lane of the runtime whose worker or pool thread calls it; the job posts its own
// result back. On a thread that runs no worker (or when no pool thread can be had at all), the job
// runs here and now.
void run_blocking(std::function<void()> job);

// Hands `job`, asked for by `user`, to the hash scheduler of the runtime whose worker or pool
// thread calls it; false on a thread of no runtime (the caller then does the work itself).
bool run_sliced(const std::shared_ptr<SlicedJob>& job, JobUser user = {});

}  // namespace zerlo
