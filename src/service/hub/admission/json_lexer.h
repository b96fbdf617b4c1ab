#pragma once
// Strict JSON (RFC 8259) read at a cursor over the whole body, one lexical piece at a time:
// whitespace, punctuation, strings (decoded, or only checked), literals, numbers, and whole values
// skipped. The readers built on it decide what comes next; the lexer keeps the first fault with
// its position.
//
// Positions: a fault is reported at the cursor once the byte that revealed it has been consumed
// (so "x" at the start of a line is column 1), or at the end of the body when the body ended too
// early. Only "\n" starts a new line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/hub/admission/json_error.h"

namespace zerlo {

// The grammar's messages.
inline constexpr std::string_view EOF_VALUE = "EOF while parsing a value";
inline constexpr std::string_view EOF_OBJECT = "EOF while parsing an object";
inline constexpr std::string_view EOF_LIST = "EOF while parsing a list";
inline constexpr std::string_view EOF_STRING = "EOF while parsing a string";
inline constexpr std::string_view EXPECTED_VALUE = "expected value";
inline constexpr std::string_view EXPECTED_IDENT = "expected ident";
inline constexpr std::string_view EXPECTED_COLON = "expected `:`";
inline constexpr std::string_view EXPECTED_OBJECT_COMMA_OR_END = "expected `,` or `}`";
inline constexpr std::string_view EXPECTED_LIST_COMMA_OR_END = "expected `,` or `]`";
inline constexpr std::string_view KEY_MUST_BE_STRING = "key must be a string";
inline constexpr std::string_view TRAILING_COMMA = "trailing comma";
inline constexpr std::string_view TRAILING_CHARACTERS = "trailing characters";
inline constexpr std::string_view INVALID_NUMBER = "invalid number";
inline constexpr std::string_view NUMBER_OUT_OF_RANGE = "number out of range";
inline constexpr std::string_view INVALID_ESCAPE = "invalid escape";
inline constexpr std::string_view INVALID_UNICODE = "invalid unicode code point";
inline constexpr std::string_view CONTROL_CHARACTER =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view LONE_SURROGATE = "lone leading surrogate in hex escape";
inline constexpr std::string_view END_OF_HEX_ESCAPE = "unexpected end of hex escape";

constexpr bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// A number as it stands in the body.
struct JsonNumber {
    std::string_view text;
    bool negative = false;
    bool integral = true;  // no fraction and no exponent
};

// Whether a number is read for its value (then a positive exponent beyond 32 bits on a significand
// that is not zero is refused at the digit that overflowed) or only checked, as in skipped values.
enum class NumberUse { checked, valued };

// Every function that can fail returns false after recording the fault, so callers return at once.
class JsonLexer {
public:
    explicit JsonLexer(std::string_view input) : in_(input) {}

    bool at_end() const { return pos_ >= in_.size(); }
    // The byte at the cursor (only when not at_end).
    unsigned char peek() const { return static_cast<unsigned char>(in_[pos_]); }
    // Steps over the byte at the cursor, once looked at.
    void advance() { ++pos_; }
    void skip_ws();

    // Records the fault at the cursor.
    bool fail(std::string_view message);
    // The byte at the cursor revealed the fault: records it after that byte.
    bool fail_consuming(std::string_view message);
    // The recorded fault with its line and column.
    JsonError error() const;

    // Whitespace, then the ":" after an object's key.
    bool colon();
    // A string after its opening quote, through its closing quote. A decoded string is appended
    // to `out` and checked for UTF-8 once whole; a skipped one (`out` null) is only checked for
    // the grammar: any bytes but controls, and unpaired surrogate escapes.
    bool read_string(std::string* out);
    // The rest of a literal whose first letter has been read.
    bool ident(std::string_view rest);
    // A number at what is neither a string, a literal nor a bracket: "expected value" unless it
    // starts like one.
    bool read_number(JsonNumber& number, NumberUse use);
    // Skips one value of any kind and depth, checking it fully. Nothing recurses, so any nesting
    // depth ends in a result or a message.
    bool skip_value();

private:
    bool skipped_key();
    bool scan_number(JsonNumber& number, NumberUse use);
    bool valued_exponent();
    void skip_digits();
    bool escape(std::string* out);
    bool unicode_escape(std::string* out);
    bool hex4(std::uint32_t& value);

    std::string_view in_;
    std::size_t pos_ = 0;
    std::string message_;
    std::size_t fault_ = 0;
    std::vector<bool> open_;  // containers open in a skipped value (true: object)
};

}  // namespace zerlo
