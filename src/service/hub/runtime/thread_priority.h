#pragma once
// The hash lane's threads run below the other threads of the service: a crowd of hashes then
// takes only the time that ping, stop and launches leave over.

namespace zerlo {

// Lowers the calling thread's scheduling priority; a refusal changes nothing.
void lower_thread_priority() noexcept;

}  // namespace zerlo
