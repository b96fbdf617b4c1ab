#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/hub/launch/admitted_file.h"
#include "service/hub/launch/launch_thread.h"
#include "service/hub/limits.h"

namespace zerlo {

// Stops any running child and starts `image` (the admitted, still-open file) with `arg` as its one
// argument, under one hold of the ChildSlot lock. `path` is the head of the child's command line.
// Returns "" when the child runs, otherwise the failure text, which is also appended to LogRing.
// The reader thread is started before the child is created: when the system refuses the thread,
// no child is created and the system's text is the failure.
std::string launch_child(std::string_view path, std::string_view arg, const AdmittedFile& image);

// launch_child with the way reader threads start given (start_detached_thread in the service).
using ReaderStart = std::uint32_t (*)(ThreadBody body, void* context);
std::string launch_child_with(std::string_view path, std::string_view arg, const AdmittedFile& image,
                              ReaderStart start_reader);

}  // namespace zerlo
