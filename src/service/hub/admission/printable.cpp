#include "service/hub/admission/printable.h"

#include <algorithm>

namespace zerlo {

bool is_printable(char32_t cp) {
    const auto ranges = unprintable_ranges();
    // The first range that ends at or after cp is the only one that can hold it.
    const auto it = std::lower_bound(ranges.begin(), ranges.end(), cp,
                                     [](const CodePointRange& range, char32_t value) { return range.last < value; });
    return it == ranges.end() || cp < it->first;
}

}  // namespace zerlo
