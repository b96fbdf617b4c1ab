#pragma once
#include <cstdint>

namespace zerlo {

// Writes the "Error: " line for a failed StartServiceCtrlDispatcherW to standard error, straight
// to the handle (no C runtime text mode, so the line ends in a bare LF). A failed write is ignored.
void report_dispatcher_failure(std::uint32_t code) noexcept;

}  // namespace zerlo
