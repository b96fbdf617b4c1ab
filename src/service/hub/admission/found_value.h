#pragma once
// How "invalid type" messages name the value found where another kind was expected: null,
// boolean `true`, string "…" (shown escaped), integer `N`, floating point `N`, sequence, map.
#include <string>
#include <string_view>

#include "service/hub/admission/json_lexer.h"

namespace zerlo {

// "integer `N`" for numbers that fit 64 bits (unsigned when positive, signed when negative),
// otherwise "floating point `N`"; false when the number lies beyond a double's range.
bool name_number(const JsonNumber& number, std::string& found);

// Fails `lexer` with "invalid type: <found>, expected <expected>", naming the value at its cursor:
// a scalar once read (or the fault found while reading it, such as "number out of range"), a
// sequence or map by its opening bracket alone, so the fault is reported after a scalar but before
// a bracket. Never called on a string where a string is expected.
bool fail_invalid_type(JsonLexer& lexer, std::string_view expected);

}  // namespace zerlo
