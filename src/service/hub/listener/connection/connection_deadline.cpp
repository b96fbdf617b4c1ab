#include "service/hub/listener/connection/connection_deadline.h"

#include <utility>

namespace zerlo {

void ConnectionDeadline::bind(std::weak_ptr<void> owner, std::function<void()> expired) {
    owner_ = std::move(owner);
    expired_ = std::move(expired);
    // A wait armed for an earlier owner would not find this one: arm again.
    armed_.reset();
    ++generation_;
    if (at_) arm(*at_);
}

void ConnectionDeadline::set(std::optional<TimePoint> at) {
    at_ = at;
    if (!at || (armed_ && *armed_ <= *at)) return;
    arm(*at);
}

void ConnectionDeadline::stop() {
    at_.reset();
    armed_.reset();
    ++generation_;
    timer_.cancel();
}

void ConnectionDeadline::arm(TimePoint at) {
    armed_ = at;
    // A wait that was already due and queued must not act on a deadline that has moved.
    const std::uint64_t generation = ++generation_;
    timer_.expires_at(at);
    timer_.async_wait([this, owner = owner_, generation](const boost::system::error_code& ec) {
        const auto alive = owner.lock();  // without it, `this` may be gone
        if (!alive || ec || generation != generation_) return;
        armed_.reset();
        if (!at_) return;
        if (std::chrono::steady_clock::now() < *at_) {
            arm(*at_);  // moved later meanwhile
            return;
        }
        at_.reset();
        if (expired_) expired_();
    });
}

}  // namespace zerlo
