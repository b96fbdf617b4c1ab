#pragma once
// The executable that admission opened and hashed. Windows: it stays open, shared for reading only
// (no writer, no rename, no delete), from the hash until launch_child has returned, and the launch
// runs exactly this file through the final path of the open handle. POSIX cannot keep writers
// out: the launch runs a sealed copy of the hashed bytes (sealed_copy.h) through its descriptor.
#include <cstddef>
#include <optional>
#include <string_view>

#ifdef _WIN32
#include "service/hub/platform/unique_handle.h"
#else
#include "service/hub/platform/unique_fd.h"
#endif

namespace zerlo {

struct AdmittedFile {
#ifdef _WIN32
    UniqueHandle handle;
#else
    UniqueFd fd;
#endif
};

// Opens `path` for hashing: read access, others may only read (Windows: CreateFileW with
// FILE_SHARE_READ, OPEN_EXISTING). Only a regular file on a disk is opened; anything else (missing,
// directory, pipe, device, locked, a path with a NUL) gives nullopt.
std::optional<AdmittedFile> open_admitted_file(std::string_view path);

// One read of up to `size` bytes from the current position: the count read, 0 at the end of the
// file, -1 on a read error.
std::ptrdiff_t read_admitted_file(const AdmittedFile& file, void* buffer, std::size_t size);

}  // namespace zerlo
