#pragma once
// The per-platform half of the launch (launch_win.cpp / launch_posix.cpp).
#include <cstddef>
#include <string>
#include <string_view>

#include "service/hub/launch/admitted_file.h"
#include "service/hub/state/child_process.h"
#include "service/hub/platform/expected.h"
#ifdef _WIN32
#include "service/hub/platform/unique_handle.h"
#else
#include "service/hub/platform/unique_fd.h"
#endif

namespace zerlo {

#ifdef _WIN32
using PipeEnd = UniqueHandle;
#else
using PipeEnd = UniqueFd;
#endif

struct CreatedChild {
    ChildProcess process;
    PipeEnd stderr_read;  // the read end of the child's standard-error pipe
};

// Creates the child: `image` is what runs, `path` heads its command line, `arg` is its one
// argument. Standard input and output are the service's own, standard error a new pipe; nothing
// else is inherited. On failure: the error text ("<message> (os error N)" or "nul byte found in
// provided data"). Called with ChildSlot locked.
Expected<CreatedChild, std::string> create_child(std::string_view path, std::string_view arg,
                                                 const AdmittedFile& image);

// One read of up to `size` bytes: the count read, 0 at the end of the stream (every write end
// closed), or -1 on any other failure.
std::ptrdiff_t read_pipe(const PipeEnd& pipe, char* buffer, std::size_t size);

}  // namespace zerlo
