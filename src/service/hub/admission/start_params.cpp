// The `start` body reader: strict JSON (RFC 8259) decoded straight into StartParams, in either of
// its two forms, on top of the JSON lexer's cursor.
//
// Faults that name a whole value ("invalid type", "number out of range") are reported after a
// scalar, but before the opening bracket of a sequence or map, which is never read; a positive
// exponent too long for 32 bits on a significand that is not zero is out of range at the digit
// that overflowed. Faults found after a closing bracket ("missing field", "invalid length") are
// reported right after it; a repeated key ("duplicate field") once the white space after it has
// been skipped, where its colon belongs. A decoded string (a key of the request object, `path`,
// `arg`, a top-level string) is checked for UTF-8 whole, after its closing quote.
//
// Values under unknown keys are never used, so they are only checked for the JSON grammar: their
// strings may hold any bytes but controls, and unpaired surrogate escapes.
#include "service/hub/admission/start_params.h"

#include <string>

#include "service/hub/admission/found_value.h"
#include "service/hub/admission/json_lexer.h"

namespace zerlo {
namespace {

constexpr std::string_view EXPECTING_STRING = "a string";
constexpr std::string_view EXPECTING_STRUCT = "struct StartParams";

// The two forms of the request, read at the lexer's own cursor.
class Reader : JsonLexer {
public:
    explicit Reader(std::string_view input) : JsonLexer(input) {}

    bool decode(StartParams& out) {
        skip_ws();
        if (at_end()) return fail(EOF_VALUE);
        bool ok = false;
        if (peek() == '{') {
            advance();
            ok = object_form(out);
        } else if (peek() == '[') {
            advance();
            ok = array_form(out);
        } else {
            return fail_invalid_type(*this, EXPECTING_STRUCT);
        }
        if (!ok) return false;
        skip_ws();
        if (!at_end()) return fail_consuming(TRAILING_CHARACTERS);
        return true;
    }

    using JsonLexer::error;

private:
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
                advance();
                break;
            }
            if (!first) {
                if (c != ',') return fail_consuming(EXPECTED_OBJECT_COMMA_OR_END);
                advance();
                skip_ws();
                if (at_end()) return fail(EOF_VALUE);
                c = peek();
                if (c == '}') return fail_consuming(TRAILING_COMMA);
            }
            first = false;
            if (c != '"') return fail_consuming(KEY_MUST_BE_STRING);
            advance();
            scratch_.clear();
            if (!read_string(&scratch_)) return false;
            if (scratch_ == "path") {
                if (have_path) return duplicate("duplicate field `path`");
                if (!colon() || !read_string_value(out.path)) return false;
                have_path = true;
            } else if (scratch_ == "arg") {
                if (have_arg) return duplicate("duplicate field `arg`");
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
                advance();
                return fail(count == 0 ? "invalid length 0, expected struct StartParams with 2 elements"
                                       : "invalid length 1, expected struct StartParams with 2 elements");
            }
            if (count > 0) {
                if (peek() != ',') return fail_consuming(EXPECTED_LIST_COMMA_OR_END);
                advance();
                skip_ws();
                if (at_end()) return fail(EOF_VALUE);
                if (peek() == ']') return fail_consuming(TRAILING_COMMA);
            }
            if (!read_string_value(*fields[count])) return false;
        }
        skip_ws();
        if (at_end()) return fail(EOF_LIST);
        const unsigned char c = peek();
        advance();
        if (c == ']') return true;
        if (c == ',') {
            skip_ws();
            if (!at_end() && peek() == ']') return fail_consuming(TRAILING_COMMA);
            return fail_consuming(TRAILING_CHARACTERS);
        }
        return fail(TRAILING_CHARACTERS);
    }

    // A repeated key is refused where its colon is expected, before that byte is read.
    bool duplicate(std::string_view message) {
        skip_ws();
        return fail(message);
    }

    // The value of `path` or `arg`.
    bool read_string_value(std::string& out) {
        skip_ws();
        if (at_end()) return fail(EOF_VALUE);
        if (peek() != '"') return fail_invalid_type(*this, EXPECTING_STRING);
        advance();
        out.clear();
        return read_string(&out);
    }

    std::string scratch_;  // keys of the request object
};

}  // namespace

Expected<StartParams, JsonError> decode_start_params(std::string_view body) {
    Reader reader(body);
    StartParams params;
    if (!reader.decode(params)) return Unexpected{reader.error()};
    return params;
}

}  // namespace zerlo
