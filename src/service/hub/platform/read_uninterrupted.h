#pragma once
// POSIX only.
#include <cstddef>

namespace zerlo {

// One read(2) of up to `size` bytes from `fd`, repeated when a signal interrupts it: the count
// read (0 at the end), or -1 with errno set.
std::ptrdiff_t read_uninterrupted(int fd, void* buffer, std::size_t size) noexcept;

}  // namespace zerlo
