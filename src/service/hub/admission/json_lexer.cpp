#include "service/hub/admission/json_lexer.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "service/hub/platform/utf8_text.h"

namespace zerlo {
namespace {

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void JsonLexer::skip_ws() {
    while (pos_ < in_.size()) {
        const char c = in_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
        ++pos_;
    }
}

bool JsonLexer::fail(std::string_view message) {
    message_.assign(message);
    fault_ = std::min(pos_, in_.size());
    return false;
}

bool JsonLexer::fail_consuming(std::string_view message) {
    if (!at_end()) ++pos_;
    return fail(message);
}

JsonError JsonLexer::error() const {
    JsonError result;
    result.message = message_;
    const std::string_view before = in_.substr(0, fault_);
    result.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t newline = before.rfind('\n');
    result.column = newline == std::string_view::npos ? fault_ : fault_ - newline - 1;
    return result;
}

bool JsonLexer::colon() {
    skip_ws();
    if (at_end()) return fail(EOF_OBJECT);
    if (peek() != ':') return fail_consuming(EXPECTED_COLON);
    ++pos_;
    return true;
}

// A key and its colon inside a skipped object, at the key's opening quote or what stands
// in its place.
bool JsonLexer::skipped_key() {
    skip_ws();
    if (at_end()) return fail(EOF_OBJECT);
    if (peek() != '"') return fail_consuming(KEY_MUST_BE_STRING);
    ++pos_;
    return read_string(nullptr) && colon();
}

// Runs without escapes are copied in one piece.
bool JsonLexer::read_string(std::string* out) {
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
bool JsonLexer::escape(std::string* out) {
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
bool JsonLexer::unicode_escape(std::string* out) {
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

// Fewer than four bytes left is the body ending inside the string, whatever those bytes are.
bool JsonLexer::hex4(std::uint32_t& value) {
    value = 0;
    if (in_.size() - pos_ < 4) {
        pos_ = in_.size();
        return fail(EOF_STRING);
    }
    for (int i = 0; i < 4; ++i) {
        const int digit = hex_value(peek());
        if (digit < 0) return fail_consuming(INVALID_ESCAPE);
        ++pos_;
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
}

bool JsonLexer::ident(std::string_view rest) {
    for (const char expected : rest) {
        if (at_end()) return fail(EOF_VALUE);
        if (in_[pos_] != expected) return fail_consuming(EXPECTED_IDENT);
        ++pos_;
    }
    return true;
}

bool JsonLexer::read_number(JsonNumber& number, NumberUse use) {
    if (peek() != '-' && !is_ascii_digit(peek())) return fail_consuming(EXPECTED_VALUE);
    return scan_number(number, use);
}

// Number syntax of RFC 8259, at "-" or a digit. A number cut off by the end of the body is a
// value the body ended in.
bool JsonLexer::scan_number(JsonNumber& number, NumberUse use) {
    const std::size_t begin = pos_;
    if (peek() == '-') {
        number.negative = true;
        ++pos_;
    }
    if (at_end()) return fail(EOF_VALUE);
    const unsigned char lead = peek();
    ++pos_;
    if (lead == '0') {
        if (!at_end() && is_ascii_digit(peek())) return fail_consuming(INVALID_NUMBER);
    } else if (is_ascii_digit(lead)) {
        skip_digits();
    } else {
        return fail(INVALID_NUMBER);
    }
    if (!at_end() && peek() == '.') {
        ++pos_;
        number.integral = false;
        if (at_end()) return fail(EOF_VALUE);
        if (!is_ascii_digit(peek())) return fail_consuming(INVALID_NUMBER);
        skip_digits();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
        const std::string_view significand = in_.substr(begin, pos_ - begin);
        ++pos_;
        number.integral = false;
        bool negative_exponent = false;
        if (!at_end() && (peek() == '+' || peek() == '-')) negative_exponent = in_[pos_++] == '-';
        if (at_end()) return fail(EOF_VALUE);
        if (!is_ascii_digit(peek())) return fail_consuming(INVALID_NUMBER);
        const bool zero = significand.find_first_of("123456789") == std::string_view::npos;
        if (use == NumberUse::valued && !negative_exponent && !zero) {
            if (!valued_exponent()) return false;
        } else {
            skip_digits();
        }
    }
    number.text = in_.substr(begin, pos_ - begin);
    return true;
}

// The digits of a positive exponent, accumulated in 32 bits: the digit that overflows ends the
// number there, as such a value is beyond any double's range.
bool JsonLexer::valued_exponent() {
    constexpr std::int32_t EXPONENT_MAX = std::numeric_limits<std::int32_t>::max();
    std::int32_t exponent = 0;
    while (!at_end() && is_ascii_digit(peek())) {
        const int digit = peek() - '0';
        ++pos_;
        if (exponent > (EXPONENT_MAX - digit) / 10) return fail(NUMBER_OUT_OF_RANGE);
        exponent = exponent * 10 + digit;
    }
    return true;
}

void JsonLexer::skip_digits() {
    while (!at_end() && is_ascii_digit(peek())) ++pos_;
}

// With an explicit stack of the open containers.
bool JsonLexer::skip_value() {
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
                JsonNumber number;
                if (!read_number(number, NumberUse::checked)) return false;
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

}  // namespace zerlo
