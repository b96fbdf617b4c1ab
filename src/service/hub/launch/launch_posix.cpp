#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "service/hub/launch/launch_platform.h"
#include "service/hub/platform/os_error.h"
#include "service/hub/launch/spawn_image.h"
#include "service/hub/platform/read_uninterrupted.h"

namespace zerlo {

Expected<CreatedChild, std::string> create_child(std::string_view path, std::string_view arg,
                                                 const AdmittedFile& image) {
    if (arg.find('\0') != std::string_view::npos || path.find('\0') != std::string_view::npos)
        return Unexpected{std::string("nul byte found in provided data")};

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return Unexpected{os_error_text(last_os_error())};
    PipeEnd read_end(ends[0]);
    UniqueFd write_end(ends[1]);

    // Run the very file that was hashed, through its open descriptor, never the path again. The
    // service's descriptors are all close-on-exec; the child gets only the pipe as its stderr.
    std::string argv0(path);
    std::string argv1(arg);
    char* argv[] = {argv0.data(), argv1.data(), nullptr};
    auto pid = spawn_image(image.fd.get(), argv, write_end.get());
    if (!pid) return Unexpected{os_error_text(pid.error())};
    return CreatedChild{ChildProcess{*pid}, std::move(read_end)};
}

std::ptrdiff_t read_pipe(const PipeEnd& pipe, char* buffer, std::size_t size) {
    return read_uninterrupted(pipe.get(), buffer, size);
}

}  // namespace zerlo
