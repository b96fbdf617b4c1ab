#pragma once
// While a crowd of files is being hashed, the hash lane's threads run below the other threads of
// the service, so the crowd takes only the time that ping, stop and launches leave over; a lone
// hash runs at the normal priority, so a busy machine does not slow an ordinary start.

namespace zerlo {

// Lowers the calling thread's scheduling priority, or puts it back; a refusal changes nothing.
void set_thread_priority_lowered(bool lowered) noexcept;

}  // namespace zerlo
