#pragma once
// Detached helper threads started straight from the system, so that a failure is an error code
// the caller can report instead of an exception.
#include <cstdint>

namespace zerlo {

using ThreadBody = void (*)(void* context);

// Starts a detached thread running body(context): 0, or the system's error code when no thread
// could be started (body never runs then, and context stays the caller's).
std::uint32_t start_detached_thread(ThreadBody body, void* context) noexcept;

}  // namespace zerlo
