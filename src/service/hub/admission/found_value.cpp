/*
 * Builds the error for a JSON value of the wrong kind. fail_invalid_type chooses the kind from the
 * next character and reads a scalar to its end before naming it. Numbers go to name_number, which
 * tries a 64-bit integer first and then a double, spelled out by fixed_decimal. above_double_range
 * is asked only about numbers a double can't hold, to tell too large from too small.
 */
#include "service/hub/admission/found_value.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <system_error>

#include "service/hub/admission/string_display.h"

namespace zerlo {
namespace {

// The shortest decimal that reads back as `value`, never with an exponent: 1 -> "1",
// 1e2 -> "100", 1e-2 -> "0.01", 2^64 -> "18446744073709552000", -0 -> "-0".
std::string fixed_decimal(double value) {
    char buffer[64];
    // Without a precision, to_chars writes the fewest digits that round-trip, at most 17 for a
    // double, so sign, point and exponent fit the buffer easily.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    // text is [-]d[.ddd]e(+|-)dd
    const std::size_t e = text.find('e');
    std::string_view mantissa = text.substr(0, e);
    int exponent = 0;
    // from_chars rejects a leading plus, so that sign is skipped, while a minus is left for it to
    // parse.
    std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);

    std::string out;
    if (!mantissa.empty() && mantissa.front() == '-') {
        out.push_back('-');
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (const char c : mantissa) {
        if (c != '.') digits.push_back(c);
    }
    if (exponent >= 0) {
        // An exponent of n puts n + 1 digits before the point: 1.5e+02 has digits "15" and needs
        // three, giving "150", while 1.234e+01 splits "1234" into "12.34".
        const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= integer_digits) {
            out += digits;
            out.append(integer_digits - digits.size(), '0');
        } else {
            out.append(digits, 0, integer_digits);
            out.push_back('.');
            out.append(digits, integer_digits);
        }
    } else {
        out += "0.";
        // The first digit stands at place -exponent after the point, so 1.5e-03 gets two zeros and
        // becomes "0.0015".
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    }
    return out;
}

// Whether a syntactically valid JSON number that does not fit a double lies above its range
// (rather than below it): its leading significant digit's decimal exponent is positive.
bool above_double_range(std::string_view number) {
    if (!number.empty() && number.front() == '-') number.remove_prefix(1);
    std::size_t i = 0;
    std::int64_t lead = 0;  // decimal exponent of the first significant digit, before the 'e' part
    bool found = false;
    std::int64_t integer_digits = 0;
    // Leading zeros don't count, so 12345 gives a lead of 4 and a lone 0 leaves found false for
    // the fraction to settle.
    for (; i < number.size() && is_ascii_digit(static_cast<unsigned char>(number[i])); ++i) {
        if (!found && number[i] != '0') found = true;
        if (found) ++integer_digits;
    }
    if (found) lead = integer_digits - 1;
    if (i < number.size() && number[i] == '.') {
        ++i;
        // Places after the point count down from -1, so 0.0005 has a lead of -4.
        std::int64_t place = -1;
        for (; i < number.size() && is_ascii_digit(static_cast<unsigned char>(number[i])); ++i, --place) {
            if (!found && number[i] != '0') {
                found = true;
                lead = place;
            }
        }
    }
    std::int64_t exponent = 0;
    if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
        ++i;
        bool negative = false;
        if (number[i] == '+' || number[i] == '-') negative = number[i++] == '-';
        constexpr std::int64_t EXPONENT_CAP = std::int64_t{1} << 40;  // far beyond any double's range
        for (; i < number.size(); ++i) {
            // Capping at every step keeps a very long exponent from overflowing: even ten times
            // the cap fits in 64 bits.
            exponent = std::min<std::int64_t>(EXPONENT_CAP, exponent * 10 + (number[i] - '0'));
        }
        if (negative) exponent = -exponent;
    }
    // 0.001e400 gives -3 + 400 = 397, above the range; 1e-400 gives -400, below it.
    return lead + exponent > 0;
}

}  // namespace

bool name_number(const JsonNumber& number, std::string& found) {
    const std::string_view text = number.text;
    const char* const first = text.data();
    const char* const last = text.data() + text.size();
    if (number.integral) {
        std::uint64_t magnitude = 0;
        // The minus is skipped because from_chars takes no sign for an unsigned type.
        const auto parsed = std::from_chars(first + (number.negative ? 1 : 0), last, magnitude);
        constexpr std::uint64_t INT64_MIN_MAGNITUDE = std::uint64_t{1} << 63;
        // Negative zero is left to the double path, which keeps its sign. So is anything below
        // -9223372036854775808: one less is shown as -9223372036854776000.
        if (parsed.ec == std::errc{} && !(number.negative && (magnitude == 0 || magnitude > INT64_MIN_MAGNITUDE))) {
            found = "integer `";
            if (number.negative) found.push_back('-');
            found += std::to_string(magnitude);
            found.push_back('`');
            return true;
        }
    }
    double value = 0.0;
    const auto parsed = std::from_chars(first, last, value);
    // Out of range covers both ends and leaves value unset. Too large is refused, while too small
    // becomes a zero of the same sign, so -1e-400 is named as -0.
    if (parsed.ec == std::errc::result_out_of_range) {
        if (above_double_range(text)) return false;
        value = number.negative ? -0.0 : 0.0;
    }
    found = "floating point `";
    found += fixed_decimal(value);
    found.push_back('`');
    return true;
}

bool fail_invalid_type(JsonLexer& lexer, std::string_view expected) {
    std::string found;
    // peek doesn't consume, so each literal first steps over its initial letter and then matches
    // the rest.
    switch (lexer.peek()) {
        case 'n':
            lexer.advance();
            if (!lexer.ident("ull")) return false;
            found = "null";
            break;
        case 't':
            lexer.advance();
            if (!lexer.ident("rue")) return false;
            found = "boolean `true`";
            break;
        case 'f':
            lexer.advance();
            if (!lexer.ident("alse")) return false;
            found = "boolean `false`";
            break;
        case '"': {
            lexer.advance();
            std::string text;
            if (!lexer.read_string(&text)) return false;
            found = "string " + display_quoted(text);
            break;
        }
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        // Every other character lands here, even one that starts no JSON value, and a failed
        // read_number returns before any type message is built.
        default: {
            JsonNumber number;
            if (!lexer.read_number(number, NumberUse::valued)) return false;
            if (!name_number(number, found)) return lexer.fail(NUMBER_OUT_OF_RANGE);
            break;
        }
    }
    std::string message = "invalid type: ";
    message += found;
    message += ", expected ";
    message += expected;
    return lexer.fail(message);
}

}  // namespace zerlo
