#pragma once
// POSIX has no share mode that keeps writers out of an open file, so the admitted bytes are
// copied into an anonymous file that nobody can change any more, and that copy is what runs
// (POSIX builds only).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/hub/launch/admitted_file.h"

namespace zerlo {

// The kernel's limit for the name of an anonymous memory file, in bytes.
inline constexpr std::size_t MEMFD_NAME_MAX = 249;

// The name the copy carries (and so what the process list shows for the child): the base name of
// `path`, cut to MEMFD_NAME_MAX bytes without splitting a UTF-8 sequence.
std::string memfd_name(std::string_view path);

// Copies at most `size` bytes of `file` from its first byte (fewer when it has become shorter)
// into a new anonymous file named after `path`, close-on-exec and sealed against writes, growth,
// shrinking and further seals, positioned at its start. nullopt when the copy cannot be made.
std::optional<AdmittedFile> sealed_copy(const AdmittedFile& file, std::uint64_t size, std::string_view path);

}  // namespace zerlo
