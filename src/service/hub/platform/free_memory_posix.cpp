#include "service/hub/platform/free_memory.h"

#include <malloc.h>

#include "service/hub/limits.h"

namespace zerlo {

void configure_allocator() noexcept {
    // A fixed threshold: glibc would otherwise raise it after large frees, and the next large
    // blocks would come from (and stay in) its heaps.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(ALLOCATOR_MMAP_THRESHOLD));
}

void return_free_memory() noexcept { malloc_trim(0); }

}  // namespace zerlo
