#include "service/hub/runtime/hash_scheduler.h"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace zerlo {

std::size_t hash_runners(std::size_t cores) { return std::clamp<std::size_t>(cores, 2, HASH_THREADS_MAX + 1) - 1; }

std::size_t hash_runners() { return hash_runners(std::thread::hardware_concurrency()); }

HashScheduler::HashScheduler(HashSchedulerSettings settings, Post post, Priority priority, Now now, void* now_context)
    : settings_{std::max<std::size_t>(1, settings.threads),
                std::max<std::size_t>(1, settings.open_jobs),
                settings.preempt_after,
                settings.stall,
                settings.lost_threads,
                settings.wait_limit},
      post_(std::move(post)),
      priority_(priority),
      now_(now),
      now_context_(now_context) {}

HashScheduler::Clock::time_point HashScheduler::clock_now() const {
    return now_ != nullptr ? now_(now_context_) : Clock::now();
}

void HashScheduler::submit(std::shared_ptr<SlicedJob> job, JobUser user) {
    std::size_t start = 0;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        auto entry = std::make_unique<Entry>();
        entry->job = std::move(job);
        entry->user = std::move(user);
        entry->order = next_order_++;
        entry->submitted = clock_now();
        const bool known = users_.contains(entry->user);
        User& owner = users_[entry->user];
        if (!known) {
            // A user who begins to hash starts level with those hashing: time it spent idle is
            // no credit to take from them.
            std::optional<Clock::duration> least;
            for (const auto& [name, other] : users_) {
                if (&other != &owner) least = least ? std::min(*least, other.served) : other.served;
            }
            owner.served = least.value_or(Clock::duration::zero());
        }
        ++owner.waiting;
        waiting_.push_back(std::move(entry));
        start = more_runners();
    }
    start_runners(start);
}

void HashScheduler::forget_if_idle(const JobUser& user) {
    const auto found = users_.find(user);
    if (found != users_.end() && found->second.open == 0 && found->second.waiting == 0) users_.erase(found);
}

// Runners to start now: one for each job that could take a step and finds no idle runner, up to
// the bound. Called with the lock held; the caller starts them once it has let go.
std::size_t HashScheduler::more_runners() {
    std::size_t ready = waiting_.size();
    for (const auto& entry : open_) ready += entry->running ? 0 : 1;
    const std::size_t idle = runners_ - running_;
    if (ready <= idle || runners_ >= settings_.threads) return 0;
    const std::size_t start = std::min(ready - idle, settings_.threads - runners_);
    runners_ += start;
    return start;
}

void HashScheduler::start_runners(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) post_([self = shared_from_this()] { self->run(); });
}

void HashScheduler::stop() {
    std::vector<std::unique_ptr<Entry>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        dropped = std::move(waiting_);
        waiting_.clear();
        // A running entry is left to its runner, which drops it after the slice.
        for (auto& entry : open_) {
            if (!entry->running) dropped.push_back(std::move(entry));
        }
        std::erase(open_, nullptr);
        // What running steps still hold is left to their runners, which forget it after the step.
        for (auto& [name, user] : users_) user.open = user.waiting = 0;
        for (const auto& entry : open_) ++users_[entry->user].open;
        std::erase_if(users_, [](const auto& user) { return user.second.open == 0; });
    }
    watch_wake_.notify_all();
    // The jobs go outside the lock: what they own may take a while to close.
}

std::size_t HashScheduler::open_jobs() const {
    std::lock_guard lock(mutex_);
    return open_.size();
}

std::size_t HashScheduler::waiting_jobs() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

std::size_t HashScheduler::running_slices() const {
    std::lock_guard lock(mutex_);
    return running_;
}

std::size_t HashScheduler::lost_threads() const {
    std::lock_guard lock(mutex_);
    return lost_;
}

// A step past the stall time gives up its runner's place: the runner's thread stays in the step
// (a read cannot be taken back from it) but is no longer counted, and a new runner takes the
// place. Called with the lock held; returns the runners to start.
std::size_t HashScheduler::mark_stalls() {
    if (stopped_) return 0;
    const Clock::time_point at = clock_now();
    for (const auto& entry : open_) {
        if (lost_ >= settings_.lost_threads) break;
        if (!entry->running || entry->lost || at - entry->since < settings_.stall) continue;
        entry->lost = true;
        ++lost_;
        --running_;
        --runners_;
        User& owner = user_of(*entry);
        ++owner.lost;
        --owner.running;
    }
    return more_runners();
}

void HashScheduler::check_stalls() {
    std::size_t start = 0;
    {
        std::lock_guard lock(mutex_);
        start = mark_stalls();
    }
    start_runners(start);
}

// Started by the first step while none watches; ends once no step runs on a runner. A thread of
// its own, not a timer on a worker: a look takes the lock that runners hold while lowered below
// the workers, and a worker waiting for it delays every connection it serves.
void HashScheduler::start_watchdog() {
    if (now_ != nullptr || watching_ || settings_.stall <= Clock::duration::zero()) return;
    try {
        std::thread([self = shared_from_this()] { self->watch(); }).detach();
        watching_ = true;
    } catch (const std::system_error&) {
        // Without a watchdog a frozen step keeps its place, as it would with every thread lost.
    }
}

void HashScheduler::watch() {
    std::unique_lock lock(mutex_);
    while (!stopped_ && running_ > 0) {
        watch_wake_.wait_for(lock, settings_.stall / 4);
        const std::size_t start = mark_stalls();
        if (start == 0) continue;
        lock.unlock();
        start_runners(start);
        lock.lock();
    }
    watching_ = false;
}

// Ends as preempted (its client told the service is busy) every job that has waited for a place
// longer than the limit: a start is answered in bounded time however many newer ones overtake it.
void HashScheduler::end_overdue(Ended& ended) {
    if (settings_.wait_limit <= Clock::duration::zero()) return;
    const Clock::time_point at = clock_now();
    for (auto& entry : waiting_) {
        if (at - entry->submitted < settings_.wait_limit) continue;
        ended.emplace_back(entry->job, SlicedJob::End::preempted);
        --user_of(*entry).waiting;
        const JobUser user = entry->user;
        entry.reset();
        forget_if_idle(user);
    }
    std::erase(waiting_, nullptr);
}

// The waiting job to take the next place: of the user holding the fewest places, its newest (a
// client that arrives during a crowd is not queued behind it).
std::unique_ptr<HashScheduler::Entry>* HashScheduler::next_waiting() {
    std::unique_ptr<Entry>* best = nullptr;
    std::size_t fewest = 0;
    for (auto& entry : waiting_) {
        const std::size_t held = user_of(*entry).open;
        if (best == nullptr || held < fewest || (held == fewest && entry->order > (*best)->order)) {
            best = &entry;
            fewest = held;
        }
    }
    return best;
}

// The open job that makes room for `newcomer`, or none: one of the user holding the most places,
// if that is more than the newcomer's user holds (any of its jobs not in a step), else one of the
// newcomer's own user that is older and served at least the threshold (so the rest of a crowd
// that came first never pushes out a newcomer let in before it); the one served most.
HashScheduler::Entry* HashScheduler::place_for(const Entry& newcomer) {
    const std::size_t mine = user_of(newcomer).open;
    Entry* chosen = nullptr;
    std::size_t chosen_held = 0;
    for (const auto& entry : open_) {
        if (entry->running) continue;
        const std::size_t held = user_of(*entry).open;
        if (entry->user == newcomer.user) {
            if (entry->served < settings_.preempt_after || entry->order > newcomer.order) continue;
        } else if (held <= mine) {
            continue;
        }
        if (chosen == nullptr || held > chosen_held || (held == chosen_held && entry->served > chosen->served)) {
            chosen = entry.get();
            chosen_held = held;
        }
    }
    return chosen;
}

// Moves waiting jobs into the open set while it has room, or while a place can be made.
void HashScheduler::admit(Ended& ended) {
    end_overdue(ended);
    while (!waiting_.empty()) {
        std::unique_ptr<Entry>* next = next_waiting();
        if (open_.size() >= settings_.open_jobs) {
            // A newcomer given up by its owner ends unbegun; one given up among the open jobs makes
            // room before any job is ended for it.
            if ((*next)->job->dropped()) {
                ended.emplace_back((*next)->job, SlicedJob::End::cancelled);
                --user_of(**next).waiting;
                const JobUser user = (*next)->user;
                next->reset();
                std::erase(waiting_, nullptr);
                forget_if_idle(user);
                continue;
            }
            const auto given_up = std::find_if(open_.begin(), open_.end(), [](const std::unique_ptr<Entry>& entry) {
                return !entry->running && entry->job->dropped();
            });
            if (given_up != open_.end()) {
                ended.emplace_back((*given_up)->job, SlicedJob::End::cancelled);
                remove(given_up->get());
                continue;
            }
            Entry* room = place_for(**next);
            if (room == nullptr) return;
            ended.emplace_back(room->job, SlicedJob::End::preempted);
            remove(room);
        }
        User& owner = user_of(**next);
        --owner.waiting;
        ++owner.open;
        open_.push_back(std::move(*next));
        std::erase(waiting_, nullptr);
    }
}

// Whether a job of `user` may take a runner now: a user's steps hold at most its share of the
// runners, and of the lost threads a share with one kept back for a user yet to come (so that a
// user's frozen files never take every thread, and its next one waits alone).
bool HashScheduler::may_step(const User& user) const {
    const std::size_t users = std::max<std::size_t>(1, users_.size());
    if (user.running >= std::max<std::size_t>(1, (settings_.threads + users - 1) / users)) return false;
    return settings_.lost_threads == 0 || user.lost < std::max<std::size_t>(1, settings_.lost_threads / (users + 1));
}

// The next step: of the user served least that may step, its job served least and not in a step
// now; the older one on a tie.
HashScheduler::Entry* HashScheduler::pick() {
    Entry* best = nullptr;
    const User* best_user = nullptr;
    for (const auto& entry : open_) {
        if (entry->running) continue;
        const User& user = user_of(*entry);
        if (!may_step(user)) continue;
        const bool better =
            best == nullptr || user.served < best_user->served ||
            (user.served == best_user->served &&
             (entry->served < best->served || (entry->served == best->served && entry->order < best->order)));
        if (better) {
            best = entry.get();
            best_user = &user;
        }
    }
    return best;
}

void HashScheduler::remove(const Entry* entry) {
    const JobUser user = entry->user;
    if (auto found = users_.find(user); found != users_.end() && found->second.open > 0) --found->second.open;
    std::erase_if(open_, [entry](const std::unique_ptr<Entry>& held) { return held.get() == entry; });
    forget_if_idle(user);
}

// One runner: takes the least-served job, does one step of it outside the lock, and again, until
// no job is left to step. A thread whose step was marked lost is no runner once the step returns,
// unless a runner's place is free again.
void HashScheduler::run() {
    std::vector<std::shared_ptr<SlicedJob>> dropped;
    Ended ended;
    bool lowered = false;
    bool counted = true;  // this thread holds a runner's place
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!ended.empty()) {
            Ended now = std::move(ended);
            ended.clear();
            lock.unlock();
            for (auto& [job, how] : now) job->end(how);
            now.clear();  // jobs released before the lock is taken again
            lock.lock();
        }
        if (stopped_) break;
        if (!counted) {
            if (runners_ >= settings_.threads) break;
            ++runners_;
            counted = true;
        }
        admit(ended);
        if (!ended.empty()) continue;
        Entry* entry = pick();
        if (entry == nullptr) break;
        entry->running = true;
        entry->since = clock_now();
        ++running_;
        ++user_of(*entry).running;
        start_watchdog();
        std::shared_ptr<SlicedJob> job = entry->job;
        const bool begun = entry->begun;
        const std::size_t start = more_runners();
        const bool crowded = open_.size() > settings_.threads;
        lock.unlock();
        start_runners(start);
        if (priority_ != nullptr && crowded != lowered) {
            priority_(crowded);
            lowered = crowded;
        }

        std::optional<SlicedJob::End> outcome;
        if (job->cancelled()) {
            outcome = SlicedJob::End::cancelled;
        } else if (!begun) {
            if (!job->begin()) outcome = SlicedJob::End::failed;
        } else if (job->slice().finished) {
            outcome = SlicedJob::End::finished;
        }

        lock.lock();
        // After stop() a user may be gone: what its step held is then nobody's.
        const auto owner = users_.find(entry->user);
        User unowned;
        User& user = owner != users_.end() ? owner->second : unowned;
        if (entry->lost) {
            // The step came back after its place was given away: this thread is no runner now.
            --lost_;
            if (user.lost > 0) --user.lost;
            entry->lost = false;
            counted = false;
        } else {
            --running_;
            if (user.running > 0) --user.running;
        }
        entry->running = false;
        entry->begun = true;
        const Clock::duration took = clock_now() - entry->since;
        entry->served += took;
        user.served += took;
        if (stopped_) {
            remove(entry);
            dropped.push_back(std::move(job));
            break;
        }
        if (outcome) {
            ended.emplace_back(std::move(job), *outcome);
            remove(entry);
        }
    }
    if (counted) --runners_;
    // Jobs dropped by stop() are released outside the lock, without their end.
    for (auto& [job, how] : ended) dropped.push_back(std::move(job));
    lock.unlock();
    if (lowered) priority_(false);
}

}  // namespace zerlo
