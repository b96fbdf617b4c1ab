#pragma once
#include <cstddef>
#include <string_view>

namespace zerlo {

// Length of the well-formed UTF-8 sequence that starts at text[at] (no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when none starts there.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

bool is_valid_utf8(std::string_view text);

// The code point of a well-formed sequence of `length` bytes at text[at].
char32_t utf8_code_point(std::string_view text, std::size_t at, std::size_t length);

}  // namespace zerlo
