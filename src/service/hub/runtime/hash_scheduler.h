#pragma once
// Long jobs (hashing a file of any size) done in slices on a few threads of their own, shared by
// local user first. The next slice goes to the user served least (in time, since it began to
// hash), and among its jobs to the one served least: two users get half each however many files
// each has open, and a new or small job of a user is done before that user's long ones progress
// further, and a slow file gains nothing by being slow. Jobs that are begun (their file open)
// are bounded; more wait, holding nothing: first those of the user holding the fewest places,
// the newest of it first; an open job of the user holding the most places, the one served most,
// makes room for them, and a job waiting too long is ended as busy. A step that does not return
// within a set time (a read that froze) no longer holds its runner's place: a new runner serves
// the others, up to a bound of such lost threads, of which a user holds at most its share. Other
// blocking work never waits for a slice: it has its own threads.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/hub/limits.h"

namespace zerlo {

// Who a job is for: the local user of the client that asked ("" not known, one more user).
using JobUser = std::string;

// One long job as the scheduler sees it. Its calls never overlap, but may come from different
// threads, one after another.
class SlicedJob {
public:
    virtual ~SlicedJob() = default;

    // Takes what the job holds while it runs (opens its file); false: it cannot run (it ends as
    // failed).
    virtual bool begin() = 0;

    struct Slice {
        bool finished = false;  // nothing is left: the job ends
    };
    virtual Slice slice() = 0;

    // True once nobody waits for the job's outcome; asked before each step.
    virtual bool cancelled() = 0;
    // True once its owner has given it up (a client reset its stream): a flag, looked at under the
    // scheduler's lock, so no system call. Such a job takes no place and makes none.
    virtual bool dropped() const noexcept { return false; }

    enum class End {
        finished,   // its last slice was done
        failed,     // begin() refused
        cancelled,  // cancelled() said so
        preempted,  // ended early to make room for a waiting job, or waited too long for a place
    };
    // Called exactly once per job, on a scheduler thread, after its last step.
    virtual void end(End how) = 0;
};

// Slices run at once on a machine of `cores` cores: all but one, so that hashing leaves the
// workers a core even where thread priorities are not honoured; one on a single core.
std::size_t hash_runners(std::size_t cores);
// The same for this machine.
std::size_t hash_runners();

struct HashSchedulerSettings {
    std::size_t threads = hash_runners();    // slices run at once
    std::size_t open_jobs = HASH_OPEN_JOBS;  // jobs begun and not yet ended
    std::chrono::nanoseconds preempt_after = HASH_PREEMPT_AFTER;
    std::chrono::nanoseconds stall = HASH_STEP_STALL;       // a step running longer has lost its thread
    std::size_t lost_threads = HASH_LOST_THREADS;           // lost threads replaced at once, at most
    std::chrono::nanoseconds wait_limit = HASH_WAIT_LIMIT;  // a job waiting longer is ended as preempted
};

class HashScheduler : public std::enable_shared_from_this<HashScheduler> {
public:
    // `post` runs a function on a thread of the scheduler's own lane (or, when none can be had,
    // in place).
    using Post = std::function<void(std::function<void()>)>;
    // `priority` (if given) lowers a runner's thread while more jobs are open than there are
    // runners, and puts it back otherwise.
    using Priority = void (*)(bool lowered);
    using Clock = std::chrono::steady_clock;
    using Now = Clock::time_point (*)(void* context);
    // With `now` given (a test's clock), no watchdog thread is started: the caller calls
    // check_stalls() itself.
    HashScheduler(HashSchedulerSettings settings, Post post, Priority priority = nullptr, Now now = nullptr,
                  void* now_context = nullptr);

    // Queues a job for `user`; it begins as soon as the bound of begun jobs allows.
    void submit(std::shared_ptr<SlicedJob> job, JobUser user = {});
    // Forgets every job without ending it (the runtime stops); later submits are dropped.
    void stop();

    // Marks every step running for at least the stall time as lost and starts runners in place of
    // their threads, while fewer than the bound are lost. The watchdog calls it while steps run.
    void check_stalls();

    std::size_t open_jobs() const;
    std::size_t waiting_jobs() const;
    std::size_t running_slices() const;  // steps on a runner, lost ones not counted
    std::size_t lost_threads() const;    // threads in a step that was marked lost

private:
    // A user with jobs open or waiting; forgotten once it has none.
    struct User {
        Clock::duration served{};  // time its steps took since it began: the measure between users
        std::size_t open = 0;      // its jobs holding places
        std::size_t waiting = 0;
        std::size_t running = 0;  // its steps on a runner
        std::size_t lost = 0;     // its steps whose thread was given up
    };
    struct Entry {
        std::shared_ptr<SlicedJob> job;
        JobUser user;
        Clock::duration served{};   // time its steps took: the measure of fairness
        std::uint64_t order = 0;    // submission order: ties go to the older job
        Clock::time_point since{};  // when its running step began
        Clock::time_point submitted{};
        bool begun = false;
        bool running = false;
        bool lost = false;  // its running step was given up by its runner
    };
    using Ended = std::vector<std::pair<std::shared_ptr<SlicedJob>, SlicedJob::End>>;

    void run();
    void watch();
    void start_watchdog();
    Clock::time_point clock_now() const;
    std::size_t mark_stalls();
    std::size_t more_runners();
    void start_runners(std::size_t count);
    void admit(Ended& ended);
    void end_overdue(Ended& ended);
    std::unique_ptr<Entry>* next_waiting();
    Entry* place_for(const Entry& newcomer);
    bool may_step(const User& user) const;
    Entry* pick();
    void remove(const Entry* entry);
    User& user_of(const Entry& entry) { return users_[entry.user]; }
    void forget_if_idle(const JobUser& user);

    const HashSchedulerSettings settings_;
    const Post post_;
    const Priority priority_;
    const Now now_;
    void* const now_context_;
    mutable std::mutex mutex_;
    std::condition_variable watch_wake_;           // the scheduler stops
    std::vector<std::unique_ptr<Entry>> open_;     // begun or about to begin
    std::vector<std::unique_ptr<Entry>> waiting_;  // in submission order, nothing held
    std::map<JobUser, User> users_;
    std::size_t runners_ = 0;
    std::size_t running_ = 0;
    std::size_t lost_ = 0;
    bool watching_ = false;
    std::uint64_t next_order_ = 0;
    bool stopped_ = false;
};

}  // namespace zerlo
