/*
 * Opens a regular file read-only for hashing and reads it in sequence through the descriptor held
 * in AdmittedFile.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "service/hub/launch/admitted_file.h"
#include "service/hub/platform/read_uninterrupted.h"

namespace zerlo {

std::optional<AdmittedFile> open_admitted_file(std::string_view path) {
    // c_str() would end at the NUL, and a shorter path would be opened.
    if (path.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string name(path);
    // O_NONBLOCK: opening a FIFO must not wait for a writer; only regular files are hashed.
    UniqueFd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat info {};
    // Checks the opened descriptor, not the path, so the answer holds for the very file that is
    // read later.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return AdmittedFile{std::move(fd)};
}

std::ptrdiff_t read_admitted_file(const AdmittedFile& file, void* buffer, std::size_t size) {
    return read_uninterrupted(file.fd.get(), buffer, size);
}

}  // namespace zerlo
