#pragma once
// Long jobs (hashing a file of any size) done in slices on a few threads of their own. The next
// slice always goes to the job that has been served least so far, so a new or small job is done
// before the long ones progress further, however many long ones there are. Jobs that are begun
// (their file open) are bounded; more wait, holding nothing, and the oldest job far along makes
// room for them. Other blocking work never waits for a slice: it has its own threads.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "service/hub/limits.h"

namespace zerlo {

// One long job as the scheduler sees it. Its calls never overlap, but may come from different
// threads, one after another.
class SlicedJob {
public:
    virtual ~SlicedJob() = default;

    // Takes what the job holds while it runs (opens its file); false: it cannot run (it ends as
    // failed).
    virtual bool begin() = 0;

    struct Slice {
        std::uint64_t done = 0;  // the work of this slice (bytes), the measure of service
        bool finished = false;   // nothing is left: the job ends
    };
    virtual Slice slice() = 0;

    // True once nobody waits for the job's outcome; asked before each step.
    virtual bool cancelled() = 0;

    enum class End {
        finished,   // its last slice was done
        failed,     // begin() refused
        cancelled,  // cancelled() said so
        preempted,  // ended early to make room for a waiting job
    };
    // Called exactly once per job, on a scheduler thread, after its last step.
    virtual void end(End how) = 0;
};

struct HashSchedulerSettings {
    std::size_t threads = HASH_THREADS;      // slices run at once
    std::size_t open_jobs = HASH_OPEN_JOBS;  // jobs begun and not yet ended
    std::uint64_t preempt_after = HASH_PREEMPT_AFTER;
};

class HashScheduler : public std::enable_shared_from_this<HashScheduler> {
public:
    // `post` runs a function on a thread of the scheduler's own lane (or, when none can be had,
    // in place).
    using Post = std::function<void(std::function<void()>)>;
    // `priority` (if given) lowers a runner's thread while more jobs are open than there are
    // runners, and puts it back otherwise.
    using Priority = void (*)(bool lowered);
    HashScheduler(HashSchedulerSettings settings, Post post, Priority priority = nullptr);

    // Queues a job; it begins as soon as the bound of begun jobs allows.
    void submit(std::shared_ptr<SlicedJob> job);
    // Forgets every job without ending it (the runtime stops); later submits are dropped.
    void stop();

    std::size_t open_jobs() const;
    std::size_t waiting_jobs() const;
    std::size_t running_slices() const;

private:
    struct Entry {
        std::shared_ptr<SlicedJob> job;
        std::uint64_t served = 0;
        std::uint64_t order = 0;  // submission order: ties go to the older job
        bool begun = false;
        bool running = false;
    };
    using Ended = std::vector<std::pair<std::shared_ptr<SlicedJob>, SlicedJob::End>>;

    void run();
    std::size_t more_runners();
    void start_runners(std::size_t count);
    void admit(Ended& ended);
    Entry* pick();
    void remove(const Entry* entry);

    const HashSchedulerSettings settings_;
    const Post post_;
    const Priority priority_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Entry>> open_;     // begun or about to begin
    std::vector<std::unique_ptr<Entry>> waiting_;  // in submission order, nothing held
    std::size_t runners_ = 0;
    std::size_t running_ = 0;
    std::uint64_t next_order_ = 0;
    bool stopped_ = false;
};

}  // namespace zerlo
