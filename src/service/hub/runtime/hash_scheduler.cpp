#include "service/hub/runtime/hash_scheduler.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace zerlo {

HashScheduler::HashScheduler(HashSchedulerSettings settings, Post post, Priority priority)
    : settings_{std::max<std::size_t>(1, settings.threads), std::max<std::size_t>(1, settings.open_jobs),
                settings.preempt_after},
      post_(std::move(post)),
      priority_(priority) {}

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

// Moves waiting jobs into the open set while it has room. When it is full, the job open longest
// among those past the threshold (and not in a slice now) makes room: it ends as preempted. The
// oldest goes first, so a client that arrives during a crowd is not the one that pays for it.
void HashScheduler::admit(Ended& ended) {
    while (!waiting_.empty()) {
        if (open_.size() >= settings_.open_jobs) {
            Entry* oldest = nullptr;
            for (const auto& entry : open_) {
                if (entry->running || entry->served < settings_.preempt_after) continue;
                if (oldest == nullptr || entry->order < oldest->order) oldest = entry.get();
            }
            if (oldest == nullptr) return;
            ended.emplace_back(oldest->job, SlicedJob::End::preempted);
            remove(oldest);
        }
        open_.push_back(std::move(waiting_.front()));
        waiting_.erase(waiting_.begin());
    }
}

// The open job served least and not in a slice now; the older one on a tie.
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
// no job is left to step.
void HashScheduler::run() {
    std::vector<std::shared_ptr<SlicedJob>> dropped;
    Ended ended;
    bool lowered = false;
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
        admit(ended);
        if (!ended.empty()) continue;
        Entry* entry = pick();
        if (entry == nullptr) break;
        entry->running = true;
        ++running_;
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
        std::uint64_t done = 0;
        if (job->cancelled()) {
            outcome = SlicedJob::End::cancelled;
        } else if (!begun) {
            if (!job->begin()) outcome = SlicedJob::End::failed;
        } else {
            const SlicedJob::Slice slice = job->slice();
            done = slice.done;
            if (slice.finished) outcome = SlicedJob::End::finished;
        }

        lock.lock();
        --running_;
        entry->running = false;
        entry->begun = true;
        entry->served += done;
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
    --runners_;
    // Jobs dropped by stop() are released outside the lock, without their end.
    for (auto& [job, how] : ended) dropped.push_back(std::move(job));
    lock.unlock();
    if (lowered) priority_(false);
}

}  // namespace zerlo
