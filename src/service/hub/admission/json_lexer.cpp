// The `start` body reader: strict JSON (RFC 8259) decoded straight into StartParams.
//
// Positions: a fault is reported at the reader's position once the byte that revealed it has been
// consumed (so "x" at the start of a line is column 1), or at the end of the body when the body
// ended too early. Faults that name a whole value ("invalid type", "number out of range") are
// reported after a scalar, but before the opening bracket of a sequence or map, which is never
// read. Faults found after a closing bracket or a key ("missing field", "invalid length",
// "duplicate field") are reported right after it. A decoded string (a key of the request object,
// `path`, `arg`, a top-level string) is checked for UTF-8 whole, after its closing quote. Only
// "\n" starts a new line.
//
// Values under unknown keys are never used, so they are only checked for the JSON grammar: their
// strings may hold any bytes but controls, and unpaired surrogate escapes. Nothing here recurses:
// they are skipped with an explicit stack, so any nesting depth ends in a result or a message.
#include "service/hub/admission/start_params.h"

#include "service/hub/admission/string_display.h"
#include "service/hub/platform/utf8_text.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace zerlo {
namespace {

constexpr std::string_view EOF_VALUE = "EOF while parsing a value";
constexpr std::string_view EOF_OBJECT = "EOF while parsing an object";
constexpr std::string_view EOF_LIST = "EOF while parsing a list";
constexpr std::string_view EOF_STRING = "EOF while parsing a string";
constexpr std::string_view EXPECTED_VALUE = "expected value";
constexpr std::string_view EXPECTED_IDENT = "expected ident";
constexpr std::string_view EXPECTED_COLON = "expected `:`";
constexpr std::string_view EXPECTED_OBJECT_COMMA_OR_END = "expected `,` or `}`";
constexpr std::string_view EXPECTED_LIST_COMMA_OR_END = "expected `,` or `]`";
constexpr std::string_view KEY_MUST_BE_STRING = "key must be a string";
constexpr std::string_view TRAILING_COMMA = "trailing comma";
constexpr std::string_view TRAILING_CHARACTERS = "trailing characters";
constexpr std::string_view INVALID_NUMBER = "invalid number";
constexpr std::string_view NUMBER_OUT_OF_RANGE = "number out of range";
constexpr std::string_view INVALID_ESCAPE = "invalid escape";
constexpr std::string_view INVALID_UNICODE = "invalid unicode code point";
constexpr std::string_view CONTROL_CHARACTER =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view LONE_SURROGATE = "lone leading surrogate in hex escape";
constexpr std::string_view END_OF_HEX_ESCAPE = "unexpected end of hex escape";

constexpr std::string_view EXPECTING_STRING = "a string";
constexpr std::string_view EXPECTING_STRUCT = "struct StartParams";

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The shortest decimal that reads back as `value`, never with an exponent: 1 -> "1",
// 1e2 -> "100", 1e-2 -> "0.01", 2^64 -> "18446744073709552000", -0 -> "-0".
std::string fixed_decimal(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    // text is [-]d[.ddd]e(+|-)dd
    const std::size_t e = text.find('e');
    std::string_view mantissa = text.substr(0, e);
    int exponent = 0;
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
    for (; i < number.size() && is_digit(static_cast<unsigned char>(number[i])); ++i) {
        if (!found && number[i] != '0') found = true;
        if (found) ++integer_digits;
    }
    if (found) lead = integer_digits - 1;
    if (i < number.size() && number[i] == '.') {
        ++i;
        std::int64_t place = -1;
        for (; i < number.size() && is_digit(static_cast<unsigned char>(number[i])); ++i, --place) {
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
        constexpr std::int64_t cap = std::int64_t{1} << 40;  // far beyond any double's range
        for (; i < number.size(); ++i) {
            exponent = std::min<std::int64_t>(cap, exponent * 10 + (number[i] - '0'));
        }
        if (negative) exponent = -exponent;
    }
    return lead + exponent > 0;
}

struct NumberToken {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool negative = false;
    bool integral = true;  // no fraction and no exponent
};

class Reader {
public:
    explicit Reader(std::string_view input) : in_(input) {}

    bool decode(StartParams& out) {
        skip_ws();
        if (at_end()) return fail(EOF_VALUE);
        bool ok = false;
        if (peek() == '{') {
            ++pos_;
            ok = object_form(out);
        } else if (peek() == '[') {
            ++pos_;
            ok = array_form(out);
        } else {
            return invalid_type(EXPECTING_STRUCT);
        }
        if (!ok) return false;
        skip_ws();
        if (!at_end()) return fail_consuming(TRAILING_CHARACTERS);
        return true;
    }

    JsonError error() const {
        JsonError result;
        result.message = message_;
        const std::string_view before = in_.substr(0, fault_);
        result.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
        const std::size_t newline = before.rfind('\n');
        result.column = newline == std::string_view::npos ? fault_ : fault_ - newline - 1;
        return result;
    }

private:
    bool at_end() const { return pos_ >= in_.size(); }
    unsigned char peek() const { return static_cast<unsigned char>(in_[pos_]); }

    void skip_ws() {
        while (pos_ < in_.size()) {
            const char c = in_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }

    bool fail(std::string_view message) {
        message_.assign(message);
        fault_ = std::min(pos_, in_.size());
        return false;
    }
    // The byte at the reader's position revealed the fault: report after it.
    bool fail_consuming(std::string_view message) {
        if (!at_end()) ++pos_;
        return fail(message);
    }

    // Object form, after "{".
    bool object_form(StartParams& out) {
        bool have_path = false;
        bool have_arg = false;
        bool first = true;
        for (;;) {
            skip_ws();
            if (at_end()) return fail(EOF_OBJECT);
            unsigned char c = peek();
            if (c == '}') {
                ++pos_;
                break;
            }
            if (!first) {
                if (c != ',') return fail_consuming(EXPECTED_OBJECT_COMMA_OR_END);
                ++pos_;
                skip_ws();
                if (at_end()) return fail(EOF_VALUE);
                c = peek();
                if (c == '}') return fail_consuming(TRAILING_COMMA);
            }
            first = false;
            if (c != '"') return fail_consuming(KEY_MUST_BE_STRING);
            ++pos_;
            scratch_.clear();
            if (!read_string(&scratch_)) return false;
            if (scratch_ == "path") {
                if (have_path) return fail("duplicate field `path`");
                if (!colon() || !read_string_value(out.path)) return false;
                have_path = true;
            } else if (scratch_ == "arg") {
                if (have_arg) return fail("duplicate field `arg`");
                if (!colon() || !read_string_value(out.arg)) return false;
                have_arg = true;
            } else {
                if (!colon() || !skip_value()) return false;
            }
        }
        if (!have_path) return fail("missing field `path`");
        if (!have_arg) return fail("missing field `arg`");
        return true;
    }

    // Array form, after "[": exactly two strings.
    bool array_form(StartParams& out) {
        std::string* const fields[2] = {&out.path, &out.arg};
        for (std::size_t count = 0; count < 2; ++count) {
            skip_ws();
            if (at_end()) return fail(EOF_LIST);
            if (peek() == ']') {
                ++pos_;
                return fail(count == 0 ? "invalid length 0, expected struct StartParams with 2 elements"
                                       : "invalid length 1, expected struct StartParams with 2 elements");
            }
            if (count > 0) {
                if (peek() != ',') return fail_consuming(EXPECTED_LIST_COMMA_OR_END);
                ++pos_;
                skip_ws();
                if (at_end()) return fail(EOF_VALUE);
                if (peek() == ']') return fail_consuming(TRAILING_COMMA);
            }
            if (!read_string_value(*fields[count])) return false;
        }
        skip_ws();
        if (at_end()) return fail(EOF_LIST);
        const unsigned char c = peek();
        ++pos_;
        if (c == ']') return true;
        if (c == ',') {
            skip_ws();
            if (!at_end() && peek() == ']') return fail_consuming(TRAILING_COMMA);
            return fail_consuming(TRAILING_CHARACTERS);
        }
        return fail(TRAILING_CHARACTERS);
    }

    bool colon() {
        skip_ws();
        if (at_end()) return fail(EOF_OBJECT);
        if (peek() != ':') return fail_consuming(EXPECTED_COLON);
        ++pos_;
        return true;
    }

    // A key and its colon inside a skipped object, at the key's opening quote or what stands
    // in its place.
    bool skipped_key() {
        skip_ws();
        if (at_end()) return fail(EOF_OBJECT);
        if (peek() != '"') return fail_consuming(KEY_MUST_BE_STRING);
        ++pos_;
        return read_string(nullptr) && colon();
    }

    // The value of `path` or `arg`.
    bool read_string_value(std::string& out) {
        skip_ws();
        if (at_end()) return fail(EOF_VALUE);
        if (peek() != '"') return invalid_type(EXPECTING_STRING);
        ++pos_;
        out.clear();
        return read_string(&out);
    }

    // Fails with "invalid type" naming the value at the reader's position: a scalar once read
    // (or the fault found while reading it), a sequence or map by its opening bracket alone.
    // Never called on a string where a string is expected.
    bool invalid_type(std::string_view expected) {
        std::string found;
        switch (peek()) {
        case 'n':
            ++pos_;
            if (!ident("ull")) return false;
            found = "null";
            break;
        case 't':
            ++pos_;
            if (!ident("rue")) return false;
            found = "boolean `true`";
            break;
        case 'f':
            ++pos_;
            if (!ident("alse")) return false;
            found = "boolean `false`";
            break;
        case '"':
            ++pos_;
            scratch_.clear();
            if (!read_string(&scratch_)) return false;
            found = "string " + display_quoted(scratch_);
            break;
        case '[':
            found = "sequence";
            break;
        case '{':
            found = "map";
            break;
        default: {
            if (peek() != '-' && !is_digit(peek())) return fail_consuming(EXPECTED_VALUE);
            NumberToken number;
            if (!scan_number(number)) return false;
            if (!describe_number(number, found)) return fail(NUMBER_OUT_OF_RANGE);
            break;
        }
        }
        std::string message = "invalid type: ";
        message += found;
        message += ", expected ";
        message += expected;
        return fail(message);
    }

    // "integer `N`" for numbers that fit 64 bits (unsigned when positive, signed when negative),
    // otherwise "floating point `N`"; false when the number lies beyond a double's range.
    bool describe_number(const NumberToken& number, std::string& found) const {
        const std::string_view text = in_.substr(number.begin, number.end - number.begin);
        const char* const first = text.data();
        const char* const last = text.data() + text.size();
        if (number.integral) {
            std::uint64_t magnitude = 0;
            const auto parsed = std::from_chars(first + (number.negative ? 1 : 0), last, magnitude);
            constexpr std::uint64_t int64_min_magnitude = std::uint64_t{1} << 63;
            if (parsed.ec == std::errc{} && !(number.negative && (magnitude == 0 || magnitude > int64_min_magnitude))) {
                found = "integer `";
                if (number.negative) found.push_back('-');
                found += std::to_string(magnitude);
                found.push_back('`');
                return true;
            }
        }
        double value = 0.0;
        const auto parsed = std::from_chars(first, last, value);
        if (parsed.ec == std::errc::result_out_of_range) {
            if (above_double_range(text)) return false;
            value = number.negative ? -0.0 : 0.0;
        }
        found = "floating point `";
        found += fixed_decimal(value);
        found.push_back('`');
        return true;
    }

    // The rest of a literal whose first letter has been read.
    bool ident(std::string_view rest) {
        for (const char expected : rest) {
            if (at_end()) return fail(EOF_VALUE);
            if (in_[pos_] != expected) return fail_consuming(EXPECTED_IDENT);
            ++pos_;
        }
        return true;
    }

    // Number syntax of RFC 8259, at "-" or a digit. A number cut off by the end of the body is a
    // value the body ended in.
    bool scan_number(NumberToken& number) {
        number.begin = pos_;
        if (peek() == '-') {
            number.negative = true;
            ++pos_;
        }
        if (at_end()) return fail(EOF_VALUE);
        const unsigned char lead = peek();
        ++pos_;
        if (lead == '0') {
            if (!at_end() && is_digit(peek())) return fail_consuming(INVALID_NUMBER);
        } else if (is_digit(lead)) {
            skip_digits();
        } else {
            return fail(INVALID_NUMBER);
        }
        if (!at_end() && peek() == '.') {
            ++pos_;
            number.integral = false;
            if (at_end()) return fail(EOF_VALUE);
            if (!is_digit(peek())) return fail_consuming(INVALID_NUMBER);
            skip_digits();
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            ++pos_;
            number.integral = false;
            if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
            if (at_end()) return fail(EOF_VALUE);
            if (!is_digit(peek())) return fail_consuming(INVALID_NUMBER);
            skip_digits();
        }
        number.end = pos_;
        return true;
    }

    void skip_digits() {
        while (!at_end() && is_digit(peek())) ++pos_;
    }

    // A string after its opening quote, through its closing quote. A decoded string is appended
    // to `out` and checked for UTF-8 once whole; a skipped one (`out` null) is only checked for
    // the grammar. Runs without escapes are copied in one piece.
    bool read_string(std::string* out) {
        const std::size_t start = out != nullptr ? out->size() : 0;
        for (;;) {
            const std::size_t run = pos_;
            while (pos_ < in_.size()) {
                const unsigned char c = peek();
                if (c < 0x20 || c == '"' || c == '\\') break;
                ++pos_;
            }
            if (out != nullptr) out->append(in_.data() + run, pos_ - run);
            if (at_end()) return fail(EOF_STRING);
            const unsigned char c = peek();
            if (c == '"') {
                ++pos_;
                if (out != nullptr && !is_valid_utf8(std::string_view(*out).substr(start))) return fail(INVALID_UNICODE);
                return true;
            }
            // A control character: after it in a decoded string, at it in a skipped one.
            if (c != '\\') return out != nullptr ? fail_consuming(CONTROL_CHARACTER) : fail(CONTROL_CHARACTER);
            ++pos_;
            if (!escape(out)) return false;
        }
    }

    // After a backslash.
    bool escape(std::string* out) {
        if (at_end()) return fail(EOF_STRING);
        const char c = in_[pos_++];
        char plain = 0;
        switch (c) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': return unicode_escape(out);
        default: return fail(INVALID_ESCAPE);
        }
        if (out != nullptr) out->push_back(plain);
        return true;
    }

    // After "\u": four hex digits, and for a leading surrogate a second "\uXXXX" with the
    // trailing one. An unpaired surrogate of either kind is refused, in decoded strings only.
    bool unicode_escape(std::string* out) {
        std::uint32_t cp = 0;
        if (!hex4(cp)) return false;
        if (out == nullptr) return true;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(LONE_SURROGATE);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (at_end()) return fail(EOF_STRING);
            if (peek() != '\\') return fail_consuming(END_OF_HEX_ESCAPE);
            ++pos_;
            if (at_end()) return fail(EOF_STRING);
            if (peek() != 'u') return fail_consuming(END_OF_HEX_ESCAPE);
            ++pos_;
            std::uint32_t trailing = 0;
            if (!hex4(trailing)) return false;
            if (trailing < 0xDC00 || trailing > 0xDFFF) return fail(LONE_SURROGATE);
            cp = 0x10000 + ((cp - 0xD800) << 10) + (trailing - 0xDC00);
        }
        append_utf8(*out, cp);
        return true;
    }

    bool hex4(std::uint32_t& value) {
        value = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) return fail(EOF_STRING);
            const int digit = hex_value(peek());
            if (digit < 0) return fail_consuming(INVALID_ESCAPE);
            ++pos_;
            value = value * 16 + static_cast<std::uint32_t>(digit);
        }
        return true;
    }

    // Skips one value of any kind and depth, checking it fully, with an explicit stack of the
    // open containers (true: object).
    bool skip_value() {
        open_.clear();
        for (;;) {
            skip_ws();
            if (at_end()) return fail(EOF_VALUE);
            switch (peek()) {
            case '"':
                ++pos_;
                if (!read_string(nullptr)) return false;
                break;
            case 'n':
                ++pos_;
                if (!ident("ull")) return false;
                break;
            case 't':
                ++pos_;
                if (!ident("rue")) return false;
                break;
            case 'f':
                ++pos_;
                if (!ident("alse")) return false;
                break;
            case '[':
                ++pos_;
                skip_ws();
                if (at_end()) return fail(EOF_LIST);
                if (peek() == ']') {
                    ++pos_;
                    break;
                }
                open_.push_back(false);
                continue;
            case '{':
                ++pos_;
                skip_ws();
                if (at_end()) return fail(EOF_OBJECT);
                if (peek() == '}') {
                    ++pos_;
                    break;
                }
                open_.push_back(true);
                if (!skipped_key()) return false;
                continue;
            default: {
                if (peek() != '-' && !is_digit(peek())) return fail_consuming(EXPECTED_VALUE);
                NumberToken number;
                if (!scan_number(number)) return false;
                break;
            }
            }
            // A value is complete: close what it completes, up to the next value expected.
            for (;;) {
                if (open_.empty()) return true;
                const bool object = open_.back();
                const char close = object ? '}' : ']';
                skip_ws();
                if (at_end()) return fail(object ? EOF_OBJECT : EOF_LIST);
                const char c = in_[pos_];
                if (c == close) {
                    ++pos_;
                    open_.pop_back();
                    continue;
                }
                if (c != ',') return fail_consuming(object ? EXPECTED_OBJECT_COMMA_OR_END : EXPECTED_LIST_COMMA_OR_END);
                ++pos_;
                skip_ws();
                if (at_end()) return fail(EOF_VALUE);
                // What follows is a key or a value: a closing bracket here is "expected value",
                // a closing brace "key must be a string".
                if (object && !skipped_key()) return false;
                break;
            }
        }
    }

    std::string_view in_;
    std::size_t pos_ = 0;
    std::string message_;
    std::size_t fault_ = 0;
    std::string scratch_;      // keys and strings quoted in messages
    std::vector<bool> open_;   // containers open in a skipped value
};

}  // namespace

std::string describe(const JsonError& error) {
    std::string text = error.message;
    text += " at line ";
    text += std::to_string(error.line);
    text += " column ";
    text += std::to_string(error.column);
    return text;
}

Expected<StartParams, JsonError> decode_start_params(std::string_view body) {
    Reader reader(body);
    StartParams params;
    if (!reader.decode(params)) return Unexpected{reader.error()};
    return params;
}

}  // namespace zerlo
