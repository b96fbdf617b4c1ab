#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "service/hub/admitted_file.h"

namespace zerlo {

inline constexpr std::size_t READER_BUFFER_SIZE = 8192;

// Stops any running child and starts `image` (the admitted, still-open file) with `arg` as its one
// argument, under one hold of the ChildSlot lock. `path` is the head of the child's command line.
// Returns "" when the child runs, otherwise the failure text, which is also appended to LogRing.
std::string launch_child(std::string_view path, std::string_view arg, const AdmittedFile& image);

}  // namespace zerlo
