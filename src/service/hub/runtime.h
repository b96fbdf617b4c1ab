#pragma once
// The asynchronous runtime: one Asio io_context per worker thread, so a connection's work never
// crosses threads. The thread that creates it keeps running its own work (the accept loop) while
// the workers run connection tasks.
#include <cstddef>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace zerlo {

class Runtime {
public:
    // Starts `worker_threads` (at least one) threads, each running its own io_context.
    explicit Runtime(std::size_t worker_threads);
    // Stops the workers: pending tasks are dropped, threads joined.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The first worker's io_context.
    boost::asio::io_context& workers();
    // The worker for a new connection, in turn. Called from one thread (the accept loop).
    boost::asio::io_context& next_worker() noexcept;
    std::size_t worker_count() const noexcept;

    struct State;

private:
    std::unique_ptr<State> state_;
    std::size_t next_ = 0;
};

// Held around a handler that blocks its thread (hashing, process creation, waiting for a child).
// While it lives, a spare thread runs the blocked worker's io_context, so the worker's other
// connections keep being served. Does nothing on a thread that runs no worker.
class BlockingScope {
public:
    BlockingScope();
    ~BlockingScope();
    BlockingScope(const BlockingScope&) = delete;
    BlockingScope& operator=(const BlockingScope&) = delete;

    struct Lend;

private:
    std::shared_ptr<Lend> lend_;
};

}  // namespace zerlo
