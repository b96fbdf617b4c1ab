#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace zerlo {

// What stands in for bytes that are not UTF-8 (U+FFFD).
inline constexpr std::string_view UTF8_REPLACEMENT = "\xEF\xBF\xBD";

// The bytes at text[at] (at < text.size()) read as one UTF-8 sequence. Well-formed (no overlong
// forms, no surrogates, nothing above U+10FFFF): its length. Otherwise the length of the maximal
// subpart, the longest prefix of a well-formed sequence there (at least 1): the bytes one U+FFFD
// stands for, and when that prefix reaches the end of the text, a sequence the text cuts off.
struct Utf8Sequence {
    std::size_t length = 0;
    bool well_formed = false;
};
Utf8Sequence utf8_sequence_at(std::string_view text, std::size_t at);

// Length of the well-formed UTF-8 sequence that starts at text[at], or 0 when none starts there.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

// Bytes at the start of `text` that are well-formed UTF-8 (all of them when it is valid).
std::size_t utf8_valid_prefix(std::string_view text);

bool is_valid_utf8(std::string_view text);

// The code point of a well-formed sequence of `length` bytes at text[at].
char32_t utf8_code_point(std::string_view text, std::size_t at, std::size_t length);

// How many bytes of `text` to keep when cutting it to at most `limit` bytes: all of them when they
// fit, otherwise `limit`, backed off over continuation bytes so that the cut splits no sequence.
std::size_t utf8_cut_size(std::string_view text, std::size_t limit);

// Appends the UTF-8 form of a code point (at most U+10FFFF, not a surrogate).
void append_utf8(std::string& out, char32_t cp);

}  // namespace zerlo
