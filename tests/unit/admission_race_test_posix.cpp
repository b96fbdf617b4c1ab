// A local attacker rewrites a copy of the approved program while `start` requests admit it: the
// bytes that run must be the bytes that were hashed, never the rewritten ones.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "service/hub/admission/admission.h"
#include "service/hub/state/child_slot.h"
#include "service/hub/state/log_ring.h"
#include "sample_child_support.h"
#include "test_support.h"

namespace zerlo {
namespace {

using test::eventually;
using test::to_hex;

std::string read_file(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Five bytes of the sample child's text: the changed program writes "ARGC=" where the approved
// one writes "argc=", so its output tells which of the two ran.
constexpr std::string_view APPROVED_BYTES = "argc=";
constexpr std::string_view CHANGED_BYTES = "ARGC=";

// Each round opens, writes and closes, as an attacker would between the hash and the launch: a
// writer that kept the file open would only make the launch fail with "Text file busy".
void rewrite(const std::string& name, off_t offset, std::string_view bytes) {
    int fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    [[maybe_unused]] ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    ::close(fd);
}

TEST(AdmissionRace, RewrittenBytesNeverRun) {
    const std::string approved = read_file(test::sample_child_path());
    ASSERT_FALSE(approved.empty());
    const std::size_t offset = approved.find(APPROVED_BYTES);
    ASSERT_NE(offset, std::string::npos);
    ASSERT_EQ(approved.find(APPROVED_BYTES, offset + 1), std::string::npos) << "the patch must be the only change";

    const std::string copy = ::testing::TempDir() + "race_copy_" + std::to_string(::getpid());
    std::ofstream(copy, std::ios::binary | std::ios::trunc) << approved;
    ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
    if (!test::is_approved_program(copy)) GTEST_SKIP() << "built with another ALLOWED_SHA256";

    std::atomic<bool> done{false};
    std::thread writer([&] {
        while (!done.load(std::memory_order_relaxed)) {
            rewrite(copy, static_cast<off_t>(offset), CHANGED_BYTES);
            rewrite(copy, static_cast<off_t>(offset), APPROVED_BYTES);
        }
    });

    constexpr int TRIES = 300;
    int tries = 0, approved_runs = 0, changed_runs = 0, rejected = 0, failed = 0;
    std::string failure;
    for (int i = 0; i < TRIES && changed_runs == 0; ++i) {
        ++tries;
        const std::string tag = "race-" + std::to_string(i);
        const std::string reply = handle_start({copy, tag});
        if (reply.rfind("The SHA256 hash of the program requesting execution is: ", 0) == 0) {
            ++rejected;
            continue;
        }
        if (!reply.empty()) {
            ++failed;
            failure = reply;
            continue;
        }
        // Every entry of the ring is a line plus "\n", joined with "\n".
        const std::string last = "\n\narg1=" + to_hex(tag) + "\n";
        bool ended = eventually([&] { return logs_text().find(last) != std::string::npos; });
        ASSERT_TRUE(ended) << "no output from try " << i;
        const std::string text = logs_text();
        if (text.find(std::string(CHANGED_BYTES) + "2" + last) != std::string::npos) ++changed_runs;
        if (text.find(std::string(APPROVED_BYTES) + "2" + last) != std::string::npos) ++approved_runs;
    }
    done = true;
    writer.join();
    stop_child();
    std::remove(copy.c_str());

    std::printf("tries %d of %d: approved ran %d, changed ran %d, rejected %d, launch failed %d%s%s\n", tries, TRIES,
                approved_runs, changed_runs, rejected, failed,
                failure.empty() ? "" : ", last failure: ", failure.c_str());
    EXPECT_EQ(changed_runs, 0);
    // The writer must really have raced the admission, and the approved bytes must still run.
    EXPECT_GT(rejected, 0);
    EXPECT_GT(approved_runs, 0);
}

}  // namespace
}  // namespace zerlo
