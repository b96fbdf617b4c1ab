#include "service/hub/runtime/hash_scheduler.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace zerlo {

std::size_t hash_runners(std::size_t cores) { return std::clamp<std::size_t>(cores, 2, HASH_THREADS_MAX + 1) - 1; }

std::size_t hash_runners() { return hash_runners(std::thread::hardware_concurrency()); }

HashScheduler::HashScheduler(HashSchedulerSettings settings, Post post, Priority priority, Now now, void* now_context)
    : settings_{std::max<std::size_t>(1, settings.threads), std::max<std::size_t>(1, settings.open_jobs),
                settings.preempt_after, settings.stall, settings.lost_threads},
      post_(std::move(post)),
      priority_(priority),
      now_(now),
      now_context_(now_context) {}

HashScheduler::Clock::time_point HashScheduler::clock_now() const {
    return now_ != nullptr ? now_(now_context_) : Clock::now();
}

void HashScheduler::submit(std::shared_ptr<SlicedJob> job) {
    std::size_t start = 0;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        auto entry = std::make_unique<Entry>();
        entry->job = std::move(job);
        entry->order = next_order_++;
        waiting_.push_back(std::move(entry));
        start = more_runners();
    }
    start_runners(start);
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

// Moves waiting jobs into the open set while it has room, the newest first: a client that arrives
// during a crowd is not queued behind it. When the set is full, the open job served most among
// those past the threshold, older than the waiting one and not in a step now ends as preempted
// to make room: the rest of a crowd that came first never pushes out a newcomer let in before it.
void HashScheduler::admit(Ended& ended) {
    while (!waiting_.empty()) {
        if (open_.size() >= settings_.open_jobs) {
            // A newcomer given up by its owner ends unbegun; one given up among the open jobs makes
            // room before any job is ended for it.
            if (waiting_.back()->job->dropped()) {
                ended.emplace_back(waiting_.back()->job, SlicedJob::End::cancelled);
                waiting_.pop_back();
                continue;
            }
            const auto given_up = std::find_if(open_.begin(), open_.end(), [](const std::unique_ptr<Entry>& entry) {
                return !entry->running && entry->job->dropped();
            });
            if (given_up != open_.end()) {
                ended.emplace_back((*given_up)->job, SlicedJob::End::cancelled);
                open_.erase(given_up);
                continue;
            }
            const std::uint64_t newcomer = waiting_.back()->order;
            Entry* most = nullptr;
            for (const auto& entry : open_) {
                if (entry->running || entry->served < settings_.preempt_after || entry->order > newcomer) continue;
                if (most == nullptr || entry->served > most->served) most = entry.get();
            }
            if (most == nullptr) return;
            ended.emplace_back(most->job, SlicedJob::End::preempted);
            remove(most);
        }
        open_.push_back(std::move(waiting_.back()));
        waiting_.pop_back();
    }
}

// The open job served least and not in a step now; the older one on a tie.
HashScheduler::Entry* HashScheduler::pick() {
    Entry* best = nullptr;
    for (const auto& entry : open_) {
        if (entry->running) continue;
        if (best == nullptr || entry->served < best->served ||
            (entry->served == best->served && entry->order < best->order)) {
            best = entry.get();
        }
    }
    return best;
}

void HashScheduler::remove(const Entry* entry) {
    std::erase_if(open_, [entry](const std::unique_ptr<Entry>& held) { return held.get() == entry; });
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
        if (entry->lost) {
            // The step came back after its place was given away: this thread is no runner now.
            --lost_;
            entry->lost = false;
            counted = false;
        } else {
            --running_;
        }
        entry->running = false;
        entry->begun = true;
        entry->served += clock_now() - entry->since;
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
