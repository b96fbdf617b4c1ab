#pragma once
// Giving memory that clients made the process hold back to the system once they are gone.

namespace zerlo {

// Set once, before clients are served: large blocks come straight from the system and go back
// to it when freed.
void configure_allocator() noexcept;
// Returns the allocator's free pages to the system.
void return_free_memory() noexcept;

}  // namespace zerlo
