#include "service/hub/platform/free_memory.h"

#include <malloc.h>

namespace zerlo {

// The Windows heap gives large blocks their own pages and decommits them when they are freed.
void configure_allocator() noexcept {}

void return_free_memory() noexcept { _heapmin(); }

}  // namespace zerlo
