/*
 * Starts a program from an already open file with its standard error sent into a pipe, and reads
 * that pipe. create_child checks the strings, opens the pipe, prepares the spawn settings and
 * hands back the process with the pipe's read end. The caller then passes that end to read_pipe
 * until it returns 0 or -1.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "service/hub/launch_platform.h"
#include "service/hub/os_error.h"

extern char** environ;

namespace zerlo {
namespace {

// Ties destroy to scope, so early returns release it too; a copy would destroy the same value
// twice.
struct SpawnFileActions {
    posix_spawn_file_actions_t value;
    SpawnFileActions() { posix_spawn_file_actions_init(&value); }
    ~SpawnFileActions() { posix_spawn_file_actions_destroy(&value); }
};

struct SpawnAttributes {
    posix_spawnattr_t value;
    SpawnAttributes() { posix_spawnattr_init(&value); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&value); }
};

}  // namespace

Expected<CreatedChild, std::string> create_child(std::string_view path, std::string_view arg,
                                                 const AdmittedFile& image) {
    // C strings stop at the first NUL: "a\0b" would reach the child as "a".
    if (arg.find('\0') != std::string_view::npos || path.find('\0') != std::string_view::npos)
        return Unexpected{std::string("nul byte found in provided data")};

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return Unexpected{os_error_text(last_os_error())};
    PipeEnd read_end(ends[0]);
    // Kept local: read_pipe sees end of stream only once no process holds a write end.
    UniqueFd write_end(ends[1]);

    // Every descriptor of the service is close-on-exec; dup2 gives the child its own stderr.
    SpawnFileActions actions;
    posix_spawn_file_actions_adddup2(&actions.value, write_end.get(), STDERR_FILENO);

    // The service ignores SIGPIPE; the child starts with default dispositions and no mask.
    SpawnAttributes attributes;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attributes.value, &defaults);
    posix_spawnattr_setsigmask(&attributes.value, &empty);
    // Without these flags posix_spawn ignores both sets above.
    posix_spawnattr_setflags(&attributes.value, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    // Run the very file that was hashed, through its open descriptor, never the path again.
    const std::string program = "/proc/self/fd/" + std::to_string(image.fd.get());
    std::string argv0(path);
    std::string argv1(arg);
    char* argv[] = {argv0.data(), argv1.data(), nullptr};
    pid_t pid = -1;
    // For descriptor 7 the path is /proc/self/fd/7, resolved in the child's inherited table;
    // close-on-exec drops 7 only when the exec succeeds.
    int error = ::posix_spawn(&pid, program.c_str(), &actions.value, &attributes.value, argv, environ);
    // posix_spawn returns its error number, so errno is not consulted.
    if (error != 0) return Unexpected{os_error_text(static_cast<std::uint32_t>(error))};
    return CreatedChild{ChildProcess{pid}, std::move(read_end)};
}

// Returns what one read gives, possibly less than size; 0 is end of stream, and -1 leaves the
// reason in errno. Interrupted reads are retried.
std::ptrdiff_t read_pipe(const PipeEnd& pipe, char* buffer, std::size_t size) {
    for (;;) {
        ssize_t got = ::read(pipe.get(), buffer, size);
        if (got >= 0) return got;
        if (errno != EINTR) return -1;
    }
}

}  // namespace zerlo
