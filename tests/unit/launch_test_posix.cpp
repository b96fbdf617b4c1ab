// What only the POSIX launch can show from inside: reaping, descriptors, close-on-exec.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "service/hub/admitted_file.h"
#include "service/hub/child_slot.h"
#include "service/hub/launch.h"
#include "service/hub/log_ring.h"
#include "test_support.h"

namespace zerlo {
namespace {

pid_t launch_sleeping_child() {
    auto image = open_admitted_file(test::sample_child_path());
    EXPECT_TRUE(image);
    EXPECT_EQ(launch_child(test::sample_child_path(), "@sleep:60000", *image), "");
    std::lock_guard lock(child_slot().mutex);
    return child_slot().child ? child_slot().child->pid : -1;
}

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

int open_descriptor_count() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir)) ++count;
        ::closedir(dir);
    }
    return count;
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
    for (int i = 0; i < 60; ++i) {
        pid_t pid = launch_sleeping_child();
        ASSERT_GT(pid, 0);
        stop_child();
        ASSERT_FALSE(process_exists(pid));
    }
    // Reader threads close their pipe once the killed child's stream has ended.
    EXPECT_TRUE(test::eventually([&] { return open_descriptor_count() <= before; })) << open_descriptor_count() << " vs " << before;
}

TEST(PosixLaunch, ChildInheritsNoOtherDescriptor) {
    // A connection of the service, created close-on-exec as the server creates its sockets.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    pid_t pid = launch_sleeping_child();
    ASSERT_GT(pid, 0);
    ::close(pair[0]);
    char byte;
    EXPECT_EQ(::read(pair[1], &byte, 1), 0) << "the child holds the closed end";
    ::close(pair[1]);
    EXPECT_TRUE(process_exists(pid));
    stop_child();
}

}  // namespace
}  // namespace zerlo
