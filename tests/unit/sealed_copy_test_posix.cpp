// The sealed copy that the Linux host launches instead of the admitted file.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "service/hub/admission/admission.h"
#include "service/hub/state/child_slot.h"
#include "service/hub/admission/sealed_copy.h"
#include "sample_child_support.h"
#include "test_support.h"

namespace zerlo {
namespace {

// The temporary stream is destroyed at the end of its statement, so the bytes are written out
// before the name is returned. A leaf used again replaces the earlier content.
std::string write_file(const std::string& leaf, const std::string& bytes) {
    const std::string name = ::testing::TempDir() + leaf;
    std::ofstream(name, std::ios::binary | std::ios::trunc) << bytes;
    return name;
}

std::string read_all(int fd) {
    std::string bytes;
    char buffer[4096];
    for (off_t offset = 0;;) {
        // pread takes its own offset and leaves the descriptor's position alone, which lets the
        // caller still check that position afterwards. End of file and a read error both end the
        // loop with the bytes gathered so far.
        ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
        if (got <= 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(got));
        offset += got;
    }
}

std::string link_target(const std::string& link) {
    char buffer[4096];
    ssize_t size = ::readlink(link.c_str(), buffer, sizeof buffer);
    // readlink adds no terminating NUL, so the string is built from the returned size. A link that
    // cannot be read gives "".
    return size < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(size));
}

// Reads to the end of the stream instead of asking for a size, since /proc entries report none,
// and keeps the NUL bytes that separate arguments. A process that is gone yields "".
std::string proc_text(pid_t pid, const char* entry) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + entry, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What this process's descriptors lead to.
std::vector<std::string> open_descriptors() {
    std::vector<std::string> targets;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        // The descriptor of this directory stream is in the list too. It adds one to every result,
        // which cancels out when two counts are compared.
        while (dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') targets.push_back(link_target(std::string("/proc/self/fd/") + entry->d_name));
        ::closedir(dir);
    }
    return targets;
}

std::size_t memfd_count() {
    std::size_t count = 0;
    for (const std::string& target : open_descriptors())
        if (target.rfind("/memfd:", 0) == 0) ++count;
    return count;
}

TEST(SealedCopy, NameIsTheBaseNameWithinTheKernelLimit) {
    const std::string long_name(300, 'n');
    const std::string e_acute = "\xC3\xA9";
    struct Case {
        std::string path, name;
    };
    const Case cases[] = {
        {"/opt/tools/approved", "approved"},
        {"approved.bin", "approved.bin"},
        {"./relative/dir/two words", "two words"},
        {"/" + long_name, std::string(MEMFD_NAME_MAX, 'n')},
        // Cut before a two-byte character whose first byte would be the last one kept.
        {std::string(MEMFD_NAME_MAX - 1, 'a') + e_acute + "tail", std::string(MEMFD_NAME_MAX - 1, 'a')},
        {std::string(MEMFD_NAME_MAX - 2, 'a') + e_acute + "tail", std::string(MEMFD_NAME_MAX - 2, 'a') + e_acute},
    };
    // The path's length tells a failing case apart where the path itself would be hundreds of
    // repeated letters.
    for (const Case& c : cases) EXPECT_EQ(memfd_name(c.path), c.name) << c.path.size();
}

TEST(SealedCopy, HoldsExactlyTheBytesAndCannotChange) {
    std::string pattern;
    // i * 7 alone repeats every 256 bytes, which would make all 4096-byte blocks alike. The i /
    // 251 term shifts them: byte 0 is 0 while byte 4096 is 16, so a block that is repeated or out
    // of place shows.
    for (int i = 0; i < 200000; ++i) pattern.push_back(static_cast<char>(i * 7 + i / 251));
    // Empty, a single byte, exactly one 4096-byte block, one byte over it, and many blocks with a
    // partial one at the end.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{4097}, pattern.size()}) {
        SCOPED_TRACE(size);
        const std::string bytes = pattern.substr(0, size);
        const std::string source = write_file("sealed source", bytes);
        auto file = open_admitted_file(source);
        ASSERT_TRUE(file);
        auto copy = sealed_copy(*file, bytes.size(), source);
        ASSERT_TRUE(copy);
        const int fd = copy->fd.get();

        EXPECT_EQ(read_all(fd), bytes);
        EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0) << "hashing starts at the first byte";
        // Compared for equality, so a missing seal fails as well as an extra one. F_SEAL_SEAL
        // closes the set itself, which the F_ADD_SEALS attempt below relies on.
        EXPECT_EQ(::fcntl(fd, F_GET_SEALS), F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
        EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        // A memfd has no directory entry, so the kernel shows its name with "/memfd:" in front and
        // " (deleted)" behind.
        EXPECT_EQ(link_target("/proc/self/fd/" + std::to_string(fd)), "/memfd:sealed source (deleted)");

        // Neither through this descriptor nor through a new one opened by path.
        errno = 0;
        EXPECT_EQ(::pwrite(fd, "X", 1, 0), -1);
        EXPECT_EQ(errno, EPERM);
        EXPECT_NE(::ftruncate(fd, static_cast<off_t>(size + 1)), 0);
        // Cutting an empty copy to 0 changes no size and the shrink seal has nothing to refuse, so
        // size 0 is left out.
        if (size > 0) {
            EXPECT_NE(::ftruncate(fd, 0), 0);
        }
        EXPECT_NE(::fcntl(fd, F_ADD_SEALS, F_SEAL_FUTURE_WRITE), 0);
        // Opening through /proc gives a fresh writable description of the same file. Seals belong
        // to the file and not to a descriptor, so the open succeeds and the write is what fails.
        int reopened = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(reopened, 0);
        EXPECT_EQ(::write(reopened, "X", 1), -1);
        ::close(reopened);
        EXPECT_EQ(read_all(fd), bytes);
    }
}

TEST(SealedCopy, TakesOnlyTheHashedLength) {
    const std::string source = write_file("changing", "0123456789");
    // Opened before the source changes. Appending and truncating below alter this same file in
    // place, so the open descriptor sees both.
    auto file = open_admitted_file(source);
    ASSERT_TRUE(file);
    // The file grew after its hash (an endless writer cannot make the copy endless).
    std::ofstream(source, std::ios::binary | std::ios::app) << std::string(100000, 'x');
    auto longer = sealed_copy(*file, 10, source);
    ASSERT_TRUE(longer);
    EXPECT_EQ(read_all(longer->fd.get()), "0123456789");
    // The file shrank after its hash: the copy is short, and its digest tells.
    ASSERT_EQ(::truncate(source.c_str(), 4), 0);
    // Ten bytes are asked for and four are left: the copy still succeeds and holds "0123".
    auto shorter = sealed_copy(*file, 10, source);
    ASSERT_TRUE(shorter);
    EXPECT_EQ(read_all(shorter->fd.get()), "0123");
}

TEST(SealedCopy, AdmittedChildRunsTheCopyUnderTheRequestsPath) {
    const std::string path = test::sample_child_path();
    if (!test::is_approved_program(path)) GTEST_SKIP() << "built with another ALLOWED_SHA256";
    ASSERT_EQ(handle_start({path, "@sleep:60000"}), "");
    pid_t pid;
    {
        // The pid is copied out under the slot's mutex, and the lock is released before the
        // waiting below and before stop_child().
        std::lock_guard lock(child_slot().mutex);
        ASSERT_TRUE(child_slot().child);
        pid = child_slot().child->pid;
    }
    const std::string name = memfd_name(path);
    EXPECT_EQ(link_target("/proc/" + std::to_string(pid) + "/exe"), "/memfd:" + name + " (deleted)");
    // The kernel names the new image a moment before it has laid out its arguments.
    std::string cmdline;
    EXPECT_TRUE(test::eventually([&] { return !(cmdline = proc_text(pid, "cmdline")).empty(); }));
    // Each argument ends in a NUL. The first is the path from the request, although the exe link
    // above leads to the memfd.
    EXPECT_EQ(cmdline, path + '\0' + "@sleep:60000" + '\0');
    // What ps shows as the command: the copy's name where the kernel names an image run through its
    // descriptor after the file, otherwise the descriptor's number.
    std::string comm = proc_text(pid, "comm");
    // Checked before pop_back(), which is undefined on an empty string. The character removed is
    // the newline that ends comm.
    ASSERT_FALSE(comm.empty());
    comm.pop_back();
    if (comm.find_first_not_of("0123456789") != std::string::npos) {
        // The kernel keeps 15 characters of a command name plus a NUL. "memfd:" takes six of them,
        // leaving nine for the file's name.
        EXPECT_EQ(comm, ("memfd:" + name).substr(0, 15));
    }
    stop_child();
}

TEST(SealedCopy, AdmissionsLeaveNoCopyOpen) {
    const std::string path = test::sample_child_path();
    if (!test::is_approved_program(path)) GTEST_SKIP() << "built with another ALLOWED_SHA256";
    // Ends a child left by an earlier test, so that its pipes are less likely to be counted in the
    // starting number.
    stop_child();
    const std::size_t before = open_descriptors().size();
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(handle_start({path, "@sleep:60000"}), "");
        // Checked while the child is running: by the time handle_start returns, this process must
        // have closed its own descriptor of the copy.
        ASSERT_EQ(memfd_count(), 0u) << "after launch " << i;
    }
    stop_child();
    // Reader threads close their pipe once the killed child's stream has ended.
    EXPECT_TRUE(test::eventually([&] { return open_descriptors().size() <= before; })) << open_descriptors().size();
}

TEST(SealedCopy, CopyThatCannotBeMadeIsARejectionAndStopsNothing) {
    const std::string path = test::sample_child_path();
    if (!test::is_approved_program(path)) GTEST_SKIP() << "built with another ALLOWED_SHA256";
    ASSERT_EQ(handle_start({path, "@sleep:60000"}), "");
    pid_t running;
    {
        std::lock_guard lock(child_slot().mutex);
        running = child_slot().child->pid;
    }
    // The next two descriptors would go to the admitted file and to its copy: allow only the first.
    const int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // open returns the lowest free number, so holding both at once reveals the next two that will
    // be handed out. Closing them frees both again.
    const int second = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_LT(first, second);
    ::close(first);
    ::close(second);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
    rlimit limit = old_limit;
    // The limit is one above the highest number allowed. If the two were 5 and 6, a limit of 6
    // still permits 5 and refuses 6. Lowering just the soft limit lets it be raised again
    // afterwards.
    limit.rlim_cur = static_cast<rlim_t>(second);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    // Both start at the value the test does not expect, so a file that fails to open cannot pass
    // for a refused copy.
    bool opened = false, copied = true;
    // The file lives as long as this if statement. Its descriptor is free again for handle_start,
    // which then meets the same shortage.
    if (auto file = open_admitted_file(path)) {
        opened = true;
        copied = sealed_copy(*file, 1, path).has_value();
    }
    // The old limit is restored right after this call, before the checks, because memfd_count()
    // needs descriptors of its own.
    const std::string reply = handle_start({path, "never runs"});
    ::setrlimit(RLIMIT_NOFILE, &old_limit);

    EXPECT_TRUE(opened);
    EXPECT_FALSE(copied);
    EXPECT_EQ(reply, rejection_message(""));
    {
        std::lock_guard lock(child_slot().mutex);
        ASSERT_TRUE(child_slot().child);
        EXPECT_EQ(child_slot().child->pid, running);
        // Signal 0 delivers nothing and merely asks whether the process exists.
        EXPECT_EQ(::kill(running, 0), 0);
    }
    EXPECT_EQ(memfd_count(), 0u);
    stop_child();
}

}  // namespace
}  // namespace zerlo
