// What only the POSIX launch can show from inside: reaping, descriptors, close-on-exec.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/hub/launch/admitted_file.h"
#include "service/hub/state/child_slot.h"
#include "service/hub/launch/launch.h"
#include "service/hub/state/log_ring.h"
#include "service/hub/launch/spawn_image.h"
#include "sample_child_support.h"
#include "test_support.h"

namespace zerlo {
namespace {

// Starts, replaces and stops real children and then asks the kernel, mainly through /proc, what is
// left of processes, descriptors and signal settings. The slot supplies the child's pid, read
// under its mutex, and a line in the log ring tells when a script has got far enough. Tests that
// follow a whole tree call adopt_orphans() first, so that processes whose parent has ended become
// children of the test process and children_of(getpid()) finds them. Descriptor counts are
// compared with one taken before the launch and mostly polled, because reader threads close their
// pipes on their own time.
pid_t launch_sleeping_child() {
    EXPECT_EQ(test::launch_sample_child("@sleep:60000"), "");
    std::lock_guard lock(child_slot().mutex);
    return child_slot().child ? child_slot().child->pid : -1;
}

// Signal 0 delivers nothing and only checks the target. A zombie still counts as existing, so
// false also proves that the process was reaped. Any error but ESRCH, such as a missing
// permission, means that it is there.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// The count includes "." and ".." and the descriptor of the listing itself, so only the difference
// between two counts means something.
int open_descriptor_count() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir)) ++count;
        ::closedir(dir);
    }
    return count;
}

// One field of /proc/<pid>/stat after the command name: 0 is the state, 1 the parent, 2 the
// process group, 3 the session. Empty when the process is gone.
std::string stat_field(pid_t pid, int index) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may itself hold blanks and parentheses, so the fields begin after the last
    // ")". From "42 (a) b) S 1 42 42" the rest is " S 1 42 42", and index 1 gives the parent, "1".
    const auto name_end = text.rfind(')');
    if (name_end == std::string::npos) return {};
    std::istringstream fields(text.substr(name_end + 1));
    std::string field;
    for (int i = 0; i <= index && fields >> field;) ++i;
    return field;
}

std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> found;
    if (DIR* dir = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(dir)) {
            // Processes are the entries named by a number; "self", "net" and the like are passed
            // over.
            if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
            const pid_t pid = std::atoi(entry->d_name);
            // A process may end between the listing and this read; its empty field then matches no
            // parent. Zombies are still found, so an empty result means that there are none of
            // these either.
            if (stat_field(pid, 1) == std::to_string(parent)) found.push_back(pid);
        }
        ::closedir(dir);
    }
    return found;
}

pid_t slot_pid() {
    std::lock_guard lock(child_slot().mutex);
    return child_slot().child ? child_slot().child->pid : -1;
}

// The tree of a child whose script ran `grandchild:` and `escape:` and then wrote `ready`: the two
// copies it started, the escaped one already in a session of its own.
std::vector<pid_t> started_tree(const std::string& ready) {
    EXPECT_TRUE(test::eventually([&] { return test::last_logged_line() == ready; }));
    const pid_t child = slot_pid();
    // The script writes its ready line after starting both copies, so they exist by now. The
    // escaped one may still be on its way into its new session, which is why that is polled below.
    std::vector<pid_t> descendants = children_of(child);
    EXPECT_EQ(descendants.size(), 2u) << "child " << child;
    EXPECT_TRUE(test::eventually([&] {
        for (pid_t pid : descendants)
            if (stat_field(pid, 3) == std::to_string(pid)) return true;
        return false;
    })) << "no descendant left the child's group";
    return descendants;
}

// A script that starts both copies and then writes `ready`, a line of its own.
std::string tree_script(const std::string& ready) {
    // The last sleep keeps the child alive while the test looks at its tree. Each test passes its
    // own ready text, because the ring still holds the lines of earlier tests.
    return "@grandchild:60000,escape:60000,err:" + test::to_hex(ready + "\n") + ",sleep:60000";
}

TEST(PosixLaunch, StopEndsTheWholeTreeAndItsReader) {
    ASSERT_TRUE(adopt_orphans());
    stop_child();
    // Counted after the stop, so that no running child's pipe is part of the baseline.
    const int before = open_descriptor_count();
    ASSERT_EQ(test::launch_sample_child(tree_script("stopped tree started")), "");
    const pid_t child = slot_pid();
    EXPECT_EQ(stat_field(child, 2), std::to_string(child)) << "the child leads a group of its own";
    const std::vector<pid_t> descendants = started_tree("stopped tree started");
    EXPECT_EQ(stop_child(), "");
    EXPECT_FALSE(process_exists(child));
    // One of these has left the child's group, so a signal sent to that group alone would not have
    // ended it.
    for (pid_t pid : descendants) EXPECT_FALSE(process_exists(pid)) << pid << " neither running nor a zombie";
    EXPECT_TRUE(children_of(::getpid()).empty());
    // Nothing holds the pipe's write end any more: the reader has read to its end and closed it.
    EXPECT_TRUE(test::eventually([&] { return open_descriptor_count() <= before; }))
        << open_descriptor_count() << " vs " << before;
}

TEST(PosixLaunch, ReplacementEndsTheOldTree) {
    ASSERT_TRUE(adopt_orphans());
    ASSERT_EQ(test::launch_sample_child(tree_script("replaced tree started")), "");
    const pid_t first = slot_pid();
    const std::vector<pid_t> descendants = started_tree("replaced tree started");
    const pid_t second = launch_sleeping_child();
    EXPECT_FALSE(process_exists(first));
    for (pid_t pid : descendants) EXPECT_FALSE(process_exists(pid)) << pid;
    EXPECT_TRUE(process_exists(second));
    // The new child is the only one left, so the old tree was reaped as well as killed by the time
    // the launch returned.
    EXPECT_EQ(children_of(::getpid()), std::vector<pid_t>{second});
    stop_child();
}

TEST(PosixLaunch, ChildThatEndsByItselfLeavesItsTreeUntilTheNextStop) {
    ASSERT_TRUE(adopt_orphans());
    ASSERT_EQ(test::launch_sample_child("@grandchild:60000,escape:60000,exit:0"), "");
    const pid_t child = slot_pid();
    // The child is a zombie until the stop; its two copies now belong to the service.
    ASSERT_TRUE(test::eventually([&] { return stat_field(child, 0) == "Z"; }));
    std::vector<pid_t> descendants;
    ASSERT_TRUE(test::eventually([&] {
        descendants = children_of(::getpid());
        // The ended child stays listed as a zombie of this process, so it is taken out to leave
        // the two adopted copies.
        std::erase(descendants, child);
        return descendants.size() == 2;
    }));
    // Gives a kill set off by the child's own end time to show; without the pause the check below
    // could pass too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (pid_t pid : descendants) EXPECT_NE(stat_field(pid, 0), "Z") << pid << " still runs";
    EXPECT_EQ(stop_child(), "");
    for (pid_t pid : descendants) EXPECT_FALSE(process_exists(pid)) << pid;
    EXPECT_TRUE(children_of(::getpid()).empty());
}

TEST(PosixLaunch, StopKillsAndReapsTheChild) {
    pid_t pid = launch_sleeping_child();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(process_exists(pid));
    EXPECT_EQ(stop_child(), "");
    EXPECT_FALSE(process_exists(pid));  // neither running nor a zombie
}

TEST(PosixLaunch, ReplacedChildIsKilledBeforeTheNewOneStarts) {
    pid_t first = launch_sleeping_child();
    pid_t second = launch_sleeping_child();
    EXPECT_FALSE(process_exists(first));
    EXPECT_TRUE(process_exists(second));
    stop_child();
    EXPECT_FALSE(process_exists(second));
}

TEST(PosixLaunch, ManyCyclesLeakNoDescriptorAndNoProcess) {
    stop_child();
    const int before = open_descriptor_count();
    // With 60 rounds a descriptor lost in each one would put the count far above the baseline.
    for (int i = 0; i < 60; ++i) {
        pid_t pid = launch_sleeping_child();
        ASSERT_GT(pid, 0);
        stop_child();
        ASSERT_FALSE(process_exists(pid));
    }
    // Reader threads close their pipe once the killed child's stream has ended.
    EXPECT_TRUE(test::eventually([&] { return open_descriptor_count() <= before; }))
        << open_descriptor_count() << " vs " << before;
}

TEST(PosixLaunch, ChildInheritsNoOtherDescriptor) {
    // A connection of the service, created close-on-exec as the server creates its sockets.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    pid_t pid = launch_sleeping_child();
    ASSERT_GT(pid, 0);
    ::close(pair[0]);
    char byte;
    // End of stream comes only when every copy of the other end is closed. With a copy in the
    // child this read would block for as long as the child sleeps.
    EXPECT_EQ(::read(pair[1], &byte, 1), 0) << "the child holds the closed end";
    ::close(pair[1]);
    EXPECT_TRUE(process_exists(pid));
    stop_child();
}

// One field of /proc/<pid>/status, e.g. "SigBlk".
std::string status_field(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", field.size() + 1));
    return {};
}

TEST(PosixLaunch, ChildStartsWithNoBlockedSignalAndDefaultSigpipe) {
    // As the service runs: SIGPIPE ignored; here also a blocked signal and a handled one.
    struct sigaction ignore {
    }, handler{}, old_pipe{}, old_usr2{};
    // An exec keeps ignored signals ignored and keeps the signal mask, while handled signals fall
    // back to their default. The first two would therefore reach the child unless the launch
    // resets them.
    ignore.sa_handler = SIG_IGN;
    handler.sa_handler = [](int) {};
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
    ASSERT_EQ(::sigaction(SIGUSR2, &handler, &old_usr2), 0);
    sigset_t blocked, old_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);

    pid_t pid = launch_sleeping_child();
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGUSR2, &old_usr2, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    // Checked only after the mask and both actions are restored, so that a failure here does not
    // carry them into later tests.
    ASSERT_GT(pid, 0);

    EXPECT_EQ(status_field(pid, "SigBlk"), "0000000000000000");
    const unsigned long long ignored = std::stoull(status_field(pid, "SigIgn"), nullptr, 16);
    // Signal n is bit n - 1 of the mask: SIGPIPE is 13 on Linux, so this tests 0x1000.
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << status_field(pid, "SigIgn");
    stop_child();
}

TEST(PosixLaunch, ImageThatCannotRunGivesTheSystemErrorAndNoProcess) {
    // The permission case uses the bytes of a program that does run, so that only its mode can be
    // the cause of the refusal.
    std::ifstream in(test::sample_child_path(), std::ios::binary);
    const std::string program((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    struct Case {
        const char* leaf;
        std::string bytes;
        mode_t mode;
        const char* reply;
    };
    const Case cases[] = {
        {"plain text", "just text\n", 0755, "Exec format error (os error 8)"},
        {"program without execute permission", program, 0644, "Permission denied (os error 13)"},
        // A script's interpreter would open the image by a descriptor that the exec has closed.
        {"script", "#!/bin/sh\nexit 0\n", 0755, "No such file or directory (os error 2)"},
    };
    stop_child();
    const int before = open_descriptor_count();
    for (const Case& c : cases) {
        const std::string name = ::testing::TempDir() + c.leaf;
        std::ofstream(name, std::ios::binary | std::ios::trunc) << c.bytes;
        // Set explicitly, because a newly created file has no execute permission.
        ASSERT_EQ(::chmod(name.c_str(), c.mode), 0);
        auto image = open_admitted_file(name);
        ASSERT_TRUE(image);
        EXPECT_EQ(launch_child(name, "x", *image), c.reply) << c.leaf;
        std::lock_guard lock(child_slot().mutex);
        EXPECT_FALSE(child_slot().child.has_value()) << c.leaf;
    }
    EXPECT_LE(open_descriptor_count(), before);
    int status;
    // With WNOHANG a running child would give 0 and a zombie its pid; -1 means that there is no
    // child at all.
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a failed start left a child to reap";
}

TEST(PosixLaunch, ImageOnTheStandardErrorNumberStillRuns) {
    // A service started without standard error gets descriptor 2 for the first file it opens.
    auto image = open_admitted_file(test::sample_child_path());
    ASSERT_TRUE(image);
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    const int saved_stderr = ::dup(STDERR_FILENO);
    // Puts the image on the number that the child's standard error needs too. The launch must keep
    // hold of the image before the pipe takes that number, or it would have nothing left to run.
    ASSERT_GE(::dup3(image->fd.get(), STDERR_FILENO, O_CLOEXEC), 0);
    std::string argv0 = test::sample_child_path(), argv1 = "@err:" + test::to_hex("ran\n");
    char* argv[] = {argv0.data(), argv1.data(), nullptr};
    auto pid = spawn_image(STDERR_FILENO, argv, pipe_ends[1]);
    ::dup2(saved_stderr, STDERR_FILENO);
    ::close(saved_stderr);
    ::close(pipe_ends[1]);
    ASSERT_TRUE(pid) << pid.error();
    char buffer[16];
    // The parent's write end is closed by now, so if the child ends without writing, this returns
    // 0 instead of waiting forever.
    ssize_t got = ::read(pipe_ends[0], buffer, sizeof buffer);
    ::close(pipe_ends[0]);
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0), "ran\n");
    // This child was never put in the slot, so stop_child would not find it and the test has to
    // end and reap it itself.
    ChildProcess child{*pid};
    terminate_and_wait(child);
}

}  // namespace
}  // namespace zerlo
