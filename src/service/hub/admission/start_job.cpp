#include "service/hub/admission/start_job.h"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "service/hub/admission/admission.h"
#include "service/hub/admission/launch_admitted.h"
#include "service/hub/admission/sha256.h"
#include "service/hub/limits.h"
#include "service/hub/runtime/cancellation.h"
#include "service/hub/runtime/runtime.h"

namespace zerlo {
namespace {

// Open, hash, decide: the steps of handle_start, in slices. The file stays open from its first
// read until the launch has returned (or the job is gone).
class StartJob final : public SlicedJob, public std::enable_shared_from_this<StartJob> {
public:
    StartJob(StartParams params, std::function<void(StartOutcome)> done, std::shared_ptr<Cancellation> cancellation)
        : params_(std::move(params)), done_(std::move(done)), cancellation_(std::move(cancellation)) {}

    // What a job holds while it hashes is made here, not while it waits for a place.
    bool begin() override {
        file_ = open_admitted_file(params_.path);
        if (!file_) return false;
        hash_.emplace();
        buffer_.reset(new char[HASH_CHUNK_SIZE]);
        return hash_->ok();
    }

    // Up to HASH_SLICE_CHUNKS reads, fewer once HASH_SLICE_TIME has passed: a slow file's slice
    // ends after the read that took the time.
    Slice slice() override {
        Slice slice;
        const auto deadline = std::chrono::steady_clock::now() + HASH_SLICE_TIME;
        for (unsigned i = 0; i < HASH_SLICE_CHUNKS && std::chrono::steady_clock::now() < deadline; ++i) {
            const std::ptrdiff_t got = read_admitted_file(*file_, buffer_.get(), HASH_CHUNK_SIZE);
            if (got == 0) {
                const auto digest = hash_->finish();
                if (digest) digest_ = FileDigest{to_lower_hex(*digest), size_};
                slice.finished = true;
                return slice;
            }
            if (got < 0 || !hash_->update(buffer_.get(), static_cast<std::size_t>(got))) {
                slice.finished = true;  // a read error: the digest stays empty
                return slice;
            }
            size_ += static_cast<std::uint64_t>(got);
        }
        return slice;
    }

    bool cancelled() override { return cancellation_ != nullptr && cancelled_now(*cancellation_); }
    bool dropped() const noexcept override { return cancellation_ != nullptr && cancellation_->requested.load(); }

    void end(End how) override {
        if (auto outcome = outcome_before_launch(how, digest_)) {
            done_(std::move(*outcome));
            return;
        }
        // Process creation and the stop of the old child wait on the control lane, never here.
        run_blocking([self = shared_from_this()] {
            const auto& request = self->cancellation_;
            self->done_({StartOutcome::Kind::answered,
                         launch_admitted(self->params_, std::move(*self->file_), *self->digest_,
                                         request ? request->describe_client : std::function<std::string()>{})});
        });
    }

    // Without a scheduler: the whole handler on this thread. A hash that stopped because the
    // client went is no rejection.
    void run_here() {
        std::string text = handle_start(params_);
        if (cancellation_ != nullptr && cancellation_->requested.load()) {
            done_({StartOutcome::Kind::client_gone, {}});
            return;
        }
        done_({StartOutcome::Kind::answered, std::move(text)});
    }

private:
    StartParams params_;
    std::function<void(StartOutcome)> done_;
    std::shared_ptr<Cancellation> cancellation_;
    std::optional<AdmittedFile> file_;
    std::optional<Sha256> hash_;
    std::unique_ptr<char[]> buffer_;  // the one buffer every read of the file reuses
    std::uint64_t size_ = 0;
    std::optional<FileDigest> digest_;
};

}  // namespace

std::optional<StartOutcome> outcome_before_launch(SlicedJob::End how, const std::optional<FileDigest>& digest) {
    using End = SlicedJob::End;
    switch (how) {
        case End::cancelled: return StartOutcome{StartOutcome::Kind::client_gone, {}};
        case End::preempted: return StartOutcome{StartOutcome::Kind::busy, {}};
        case End::failed: return StartOutcome{StartOutcome::Kind::answered, rejection_for(std::nullopt)};  // not opened
        case End::finished: break;
    }
    if (is_allowed(digest)) return std::nullopt;
    return StartOutcome{StartOutcome::Kind::answered, rejection_for(digest)};  // its digest, or a read error
}

void start_admission(StartParams params, std::function<void(StartOutcome)> done) {
    auto request = current_cancellation();
    // Hashing is shared by local user: whose start this is, as the system names the client.
    JobUser user = request != nullptr && request->client_user ? request->client_user() : JobUser{};
    auto job = std::make_shared<StartJob>(std::move(params), std::move(done), std::move(request));
    if (!run_sliced(job, std::move(user))) job->run_here();
}

}  // namespace zerlo
