#pragma once
#include <span>
#include <string_view>

namespace zerlo {

// An inclusive range of code points.
struct CodePointRange {
    char32_t first;
    char32_t last;
};

// The code points that messages show escaped rather than as they are (generated table).
std::span<const CodePointRange> unprintable_ranges();

// The Unicode version the table was generated from.
std::string_view unicode_table_version();

// Whether a code point (at most U+10FFFF) is shown as it is in messages.
bool is_printable(char32_t cp);

}  // namespace zerlo
