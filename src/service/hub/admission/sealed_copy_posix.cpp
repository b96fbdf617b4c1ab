#include "service/hub/admission/sealed_copy.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "service/hub/platform/utf8_text.h"

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace zerlo {
namespace {

int create_memfd(const std::string& name) {
    // Executable on purpose: kernels that default anonymous files to no-exec would refuse the
    // launch. Older kernels do not know the flag and refuse it.
    int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
    if (fd < 0 && errno == EINVAL) fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
    return fd;
}

}  // namespace

std::string memfd_name(std::string_view path) {
    std::string_view base = path.substr(path.find_last_of('/') + 1);
    return std::string(base.substr(0, utf8_cut_size(base, MEMFD_NAME_MAX)));
}

std::optional<AdmittedFile> sealed_copy(const AdmittedFile& file, std::uint64_t size, std::string_view path) {
    UniqueFd copy(create_memfd(memfd_name(path)));
    if (!copy) return std::nullopt;
    // Only the hashed length: a file that keeps growing cannot make the copy grow with it.
    off_t offset = 0;
    while (static_cast<std::uint64_t>(offset) < size) {
        const std::uint64_t left = size - static_cast<std::uint64_t>(offset);
        ssize_t sent = ::sendfile(copy.get(), file.fd.get(), &offset,
                                  static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30)));
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0) return std::nullopt;
        if (sent == 0) break;  // shorter than when it was hashed: the copy's digest tells
    }
    if (::fcntl(copy.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0)
        return std::nullopt;
    if (::lseek(copy.get(), 0, SEEK_SET) != 0) return std::nullopt;
    return AdmittedFile{std::move(copy)};
}

}  // namespace zerlo
