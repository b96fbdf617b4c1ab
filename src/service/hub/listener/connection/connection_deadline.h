#pragma once
// The one deadline a connection is held to at a time (its head, its body, its idle time, its
// reply's progress, its linger): set anew whenever what the connection waits for changes; when it
// passes, the owner's handler runs on the owner's worker. Moving a deadline later costs nothing:
// the timer keeps its earlier time and, when it fires, waits again for the rest.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace zerlo {

class ConnectionDeadline {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // `executor`: where the handler runs, the owner's worker.
    explicit ConnectionDeadline(const boost::asio::any_io_executor& executor) : timer_(executor) {}

    // `owner` keeps this object alive while the handler runs (the session that holds it);
    // `expired` is what happens when the deadline passes.
    void bind(std::weak_ptr<void> owner, std::function<void()> expired);
    // The deadline from now on. nullopt: none (a timer already waiting finds nothing due).
    void set(std::optional<TimePoint> at);
    std::optional<TimePoint> at() const noexcept { return at_; }
    // No deadline any more, and the timer's wait ends now (the connection closes).
    void stop();

private:
    void arm(TimePoint at);

    boost::asio::steady_timer timer_;
    std::weak_ptr<void> owner_;
    std::function<void()> expired_;
    std::optional<TimePoint> at_;
    std::optional<TimePoint> armed_;  // when the timer's wait ends, if one is under way
    std::uint64_t generation_ = 0;
};

}  // namespace zerlo
