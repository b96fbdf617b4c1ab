#include "service/hub/listener/connection_deadline.h"

#include <utility>

namespace zerlo {

void ConnectionDeadline::bind(std::weak_ptr<void> owner, std::function<void()> expired) {
    owner_ = std::move(owner);
    expired_ = std::move(expired);
}

void ConnectionDeadline::set(std::optional<TimePoint> at) {
    if (at == at_) return;
    at_ = at;
    // A wait that was already due and queued must not act on a deadline that has moved.
    const std::uint64_t generation = ++generation_;
    if (!at) {
        timer_.cancel();
        return;
    }
    timer_.expires_at(*at);
    timer_.async_wait([this, owner = owner_, generation](const boost::system::error_code& ec) {
        const auto alive = owner.lock();  // without it, `this` may be gone
        if (!alive || ec || generation != generation_) return;
        at_.reset();
        if (expired_) expired_();
    });
}

}  // namespace zerlo
