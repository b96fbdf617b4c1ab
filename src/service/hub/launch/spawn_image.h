#pragma once
// Starting a child from an open file rather than from a path (POSIX).
#ifndef _WIN32
#include <sys/types.h>

#include <cstdint>

#include "service/hub/platform/expected.h"

namespace zerlo {

// Starts the program in the open file `image` (execveat of the descriptor itself, so the process
// list names the child after the file, not after a descriptor number) with `argv` and the
// service's environment. Standard input and output are the service's, standard error is
// `stderr_fd`; no other descriptor reaches it (the service opens all of its own close-on-exec,
// `image` and `stderr_fd` included). The child leads a new process group (its id is the child's
// pid) before the program runs. The child starts with default signal
// dispositions for every signal the service handles or for SIGPIPE, and no blocked signal.
// Returns once the new program runs: its process id, or the error code of the failed start.
Expected<pid_t, std::uint32_t> spawn_image(int image, char* const argv[], int stderr_fd);

}  // namespace zerlo
#endif
