#pragma once
#include <cstddef>

namespace zerlo {

// One runtime worker per logical processor, at least one.
std::size_t worker_count();

}  // namespace zerlo
