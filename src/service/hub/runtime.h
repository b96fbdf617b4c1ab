#pragma once
// The asynchronous runtime: one Asio io_context driven by a pool of worker threads. The thread that
// creates it keeps running its own work (the accept loop) while the workers run connection tasks.
#include <cstddef>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace zerlo {

class Runtime {
public:
    // Starts `worker_threads` (at least one) threads that run the workers' io_context.
    explicit Runtime(std::size_t worker_threads);
    // Stops the workers: pending tasks are dropped, threads joined.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& workers();
    std::size_t worker_count() const noexcept;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace zerlo
