#include "service/hub/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

namespace zerlo {

struct Runtime::State {
    explicit State(std::size_t thread_count) : context(static_cast<int>(thread_count)) {}

    boost::asio::io_context context;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
    std::vector<std::thread> threads;
};

Runtime::Runtime(std::size_t worker_threads) : state_(std::make_unique<State>(std::max<std::size_t>(1, worker_threads))) {
    state_->guard.emplace(state_->context.get_executor());
    const std::size_t count = std::max<std::size_t>(1, worker_threads);
    state_->threads.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        state_->threads.emplace_back([context = &state_->context] {
            // A handler that throws is a broken invariant: let it end the process.
            context->run();
        });
    }
}

Runtime::~Runtime() {
    state_->guard.reset();
    state_->context.stop();
    for (std::thread& thread : state_->threads) thread.join();
}

boost::asio::io_context& Runtime::workers() { return state_->context; }

std::size_t Runtime::worker_count() const noexcept { return state_->threads.size(); }

}  // namespace zerlo
