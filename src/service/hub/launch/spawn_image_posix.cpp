#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "service/hub/launch/spawn_image.h"
#include "service/hub/platform/unique_fd.h"

extern char** environ;

namespace zerlo {
namespace {

// The child of vfork: it borrows the service's memory while the calling thread waits for its exec
// or its end, so it makes only system calls and writes nothing but its own stack frame.
[[noreturn]] void exec_in_child(int image, char* const argv[], char* const envp[], int stderr_fd, int report) {
    // A service started without standard error may hold the image or the report pipe there.
    if (image == STDERR_FILENO) image = ::fcntl(image, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (report == STDERR_FILENO) report = ::fcntl(report, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    // The child leads a process group of its own, which its descendants join unless they leave
    // it: stopping the child ends the group. Done before the exec, so nothing runs outside it.
    if (::setpgid(0, 0) != 0) {
        int error = errno;
        [[maybe_unused]] ssize_t sent = ::write(report, &error, sizeof error);
        ::_exit(127);
    }
    if (stderr_fd == STDERR_FILENO) {
        ::fcntl(stderr_fd, F_SETFD, 0);
    } else if (::dup2(stderr_fd, STDERR_FILENO) < 0) {
        int error = errno;
        [[maybe_unused]] ssize_t sent = ::write(report, &error, sizeof error);
        ::_exit(127);
    }
    // The service's handlers must not run in the child once signals are unblocked below; the
    // service ignores SIGPIPE, which the child should not inherit.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) != 0) continue;
        if (signal == SIGPIPE || current.sa_handler != SIG_IGN) ::sigaction(signal, &default_action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::fexecve(image, argv, envp);
    int error = errno;
    [[maybe_unused]] ssize_t sent = ::write(report, &error, sizeof error);
    ::_exit(127);
}

}  // namespace

Expected<pid_t, std::uint32_t> spawn_image(int image, char* const argv[], int stderr_fd) {
    // The child reports a failed exec through this pipe; a successful exec closes it unwritten.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return Unexpected{static_cast<std::uint32_t>(errno)};
    UniqueFd report_read(ends[0]);
    UniqueFd report_write(ends[1]);
    char* const* envp = environ;

    // Blocked from before the vfork until the child has reset its handlers. vfork, like
    // posix_spawn, copies no page tables: a start costs the same whatever the service's size.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid_t pid = ::vfork();
    if (pid == 0) exec_in_child(image, argv, envp, stderr_fd, report_write.get());
    const int vfork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return Unexpected{static_cast<std::uint32_t>(vfork_error)};

    report_write.reset();
    int exec_error = 0;
    ssize_t got;
    do {
        got = ::read(report_read.get(), &exec_error, sizeof exec_error);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return pid;
    const int read_error = errno;
    // Unknown whether the program runs when the report cannot be read: end it either way.
    if (got < 0) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (got < 0) return Unexpected{static_cast<std::uint32_t>(read_error)};
    return Unexpected{static_cast<std::uint32_t>(got == sizeof exec_error ? exec_error : EIO)};
}

}  // namespace zerlo
