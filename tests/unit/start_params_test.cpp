#include "service/hub/admission/start_params.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zerlo {
namespace {

using namespace std::string_literals;

// The full client-visible text of a refused body, or "ok: <path>|<arg>" for an accepted one.
std::string outcome(const std::string& body) {
    const auto decoded = decode_start_params(body);
    if (!decoded) return describe(decoded.error());
    return "ok: " + decoded->path + "|" + decoded->arg;
}

struct Case {
    std::string body;
    std::string expected;
};

void check_all(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(c.body), c.expected) << "body: " << c.body;
    }
}

TEST(StartParamsDecode, AcceptedForms) {
    check_all({
        {R"({"path":"p","arg":"a"})", "ok: p|a"},
        {R"({"arg":"a","path":"p"})", "ok: p|a"},
        {R"(["p","a"])", "ok: p|a"},
        {" \t\r\n{ \"path\" : \"p\" ,\n\"arg\" : \"a\" } \r\n\t", "ok: p|a"},
        {" [ \"p\" , \"a\" ] ", "ok: p|a"},
        {R"({"path":"","arg":""})", "ok: |"},
        // Keys are compared once their escapes are decoded, and case-sensitively.
        {R"({"p\u0061th":"p","\u0061r\u0067":"a"})", "ok: p|a"},
        {R"({"Path":"x","ARG":"y","path":"p","arg":"a"})", "ok: p|a"},
        // Unknown keys, repeated or not, are skipped with values of every kind.
        {R"({"x":null,"path":"p","y":[1,{"z":[true,false,-1.5e3,"s",{}]}],"arg":"a","x":{}, "w":[]})", "ok: p|a"},
        {R"({"n":[0,-0,1E+2,1e-2,0.5e5,-12.25,1e400,-1e400,1e-400,123456789012345678901234567890],"path":"p","arg":"a"})",
         "ok: p|a"},
        // String escapes, surrogate pairs and raw UTF-8.
        {R"({"path":"C:\\dir\\a.exe","arg":"\u00e9\ud83d\ude00\n\"\/\b\f\r\t"})",
         "ok: C:\\dir\\a.exe|\xc3\xa9\xf0\x9f\x98\x80\n\"/\b\f\r\t"},
        {"{\"path\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\x7f\",\"arg\":\"a\"}",
         "ok: \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\x7f|a"},
        {R"({"path":"a\u0000b","arg":"\uDBFF\uDFFF"})", "ok: a\0b|\xf4\x8f\xbf\xbf"s},
        {R"({"x":"\ud800\udc00 \uFFFF\uD834\uDD1E","path":"p","arg":"a"})", "ok: p|a"},
    });
}

// Every message the reader produces, with the position rule: after the byte that revealed the
// fault, or at the end of the body when it ended early.
TEST(StartParamsDecode, Messages) {
    check_all({
        // Body empty or only whitespace.
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {" \r\n\n\t ", "EOF while parsing a value at line 3 column 2"},

        // Top-level value neither an object nor an array.
        {"5", "invalid type: integer `5`, expected struct StartParams at line 1 column 1"},
        {" null ", "invalid type: null, expected struct StartParams at line 1 column 5"},
        {"true", "invalid type: boolean `true`, expected struct StartParams at line 1 column 4"},
        {"false", "invalid type: boolean `false`, expected struct StartParams at line 1 column 5"},
        {R"("abc")", "invalid type: string \"abc\", expected struct StartParams at line 1 column 5"},
        {"-1.5", "invalid type: floating point `-1.5`, expected struct StartParams at line 1 column 4"},

        // `path` or `arg` not a string.
        {R"({"path":5,"arg":"a"})", "invalid type: integer `5`, expected a string at line 1 column 9"},
        {R"({"path":null})", "invalid type: null, expected a string at line 1 column 12"},
        {R"({"path":-5})", "invalid type: integer `-5`, expected a string at line 1 column 10"},
        {R"({"path":1.5})", "invalid type: floating point `1.5`, expected a string at line 1 column 11"},
        {R"({"path":[]})", "invalid type: sequence, expected a string at line 1 column 8"},
        {R"({"path":{"a":1}})", "invalid type: map, expected a string at line 1 column 8"},
        {R"({"path":"p","arg":true})", "invalid type: boolean `true`, expected a string at line 1 column 22"},
        {R"(["a",false])", "invalid type: boolean `false`, expected a string at line 1 column 10"},
        {R"([["a"],"b"])", "invalid type: sequence, expected a string at line 1 column 1"},

        // Array form with fewer than two elements.
        {"[]", "invalid length 0, expected struct StartParams with 2 elements at line 1 column 2"},
        {" [ ] ", "invalid length 0, expected struct StartParams with 2 elements at line 1 column 4"},
        {R"(["a"])", "invalid length 1, expected struct StartParams with 2 elements at line 1 column 5"},
        {R"([ "a" ])", "invalid length 1, expected struct StartParams with 2 elements at line 1 column 7"},

        // Missing fields, reported after the closing brace; `path` first.
        {"{}", "missing field `path` at line 1 column 2"},
        {R"({"arg":"a"})", "missing field `path` at line 1 column 11"},
        {R"({"path":"p"})", "missing field `arg` at line 1 column 12"},
        {R"({"path":"p","x":1} )", "missing field `arg` at line 1 column 18"},

        // Duplicate keys, reported once the second key and the white space after it have been read.
        {R"({"path":"a","path":"b","arg":"c"})", "duplicate field `path` at line 1 column 18"},
        {R"({"arg":"a","arg":5})", "duplicate field `arg` at line 1 column 16"},
        {R"({"path":"a","pa\u0074h":"b"})", "duplicate field `path` at line 1 column 23"},
        {R"({"path":"a","path")", "duplicate field `path` at line 1 column 18"},

        // Object syntax.
        {R"({1:2})", "key must be a string at line 1 column 2"},
        {R"({,"path":"p"})", "key must be a string at line 1 column 2"},
        {R"({"path":"p",1})", "key must be a string at line 1 column 13"},
        {R"({"x":{"a":1,2:3}})", "key must be a string at line 1 column 13"},
        {R"({"path" "p"})", "expected `:` at line 1 column 9"},
        {R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
        {R"({"path":"p" "arg":"a"})", "expected `,` or `}` at line 1 column 13"},
        {R"({"x":{"a":1 "b":2}})", "expected `,` or `}` at line 1 column 13"},
        {R"({"x":{"a":1]})", "expected `,` or `}` at line 1 column 12"},

        // Array syntax.
        {R"(["a" "b"])", "expected `,` or `]` at line 1 column 6"},
        {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
        {R"({"x":[1}})", "expected `,` or `]` at line 1 column 8"},

        // Trailing commas.
        {R"({"path":"p","arg":"a",})", "trailing comma at line 1 column 23"},
        {R"(["a",])", "trailing comma at line 1 column 6"},
        {R"(["a","b",])", "trailing comma at line 1 column 10"},
        {R"(["a","b", ])", "trailing comma at line 1 column 11"},

        // Anything after the value, a third element included.
        {R"({"path":"p","arg":"a"} x)", "trailing characters at line 1 column 24"},
        {R"({"path":"p","arg":"a"}{})", "trailing characters at line 1 column 23"},
        {"{\"path\":\"p\",\"arg\":\"a\"}\0"s, "trailing characters at line 1 column 23"},
        {R"(["a","b","c"])", "trailing characters at line 1 column 10"},
        {R"(["a","b"]])", "trailing characters at line 1 column 10"},
        {R"(["a","b" "c"])", "trailing characters at line 1 column 10"},
        {R"(["a","b",)", "trailing characters at line 1 column 9"},

        // The body ends inside an object, a list, a string or a value.
        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"({"path")", "EOF while parsing an object at line 1 column 7"},
        {R"({"path":"p")", "EOF while parsing an object at line 1 column 11"},
        {R"({"x":{)", "EOF while parsing an object at line 1 column 6"},
        {R"({"x":{"a")", "EOF while parsing an object at line 1 column 9"},
        {R"({"x":{"a":1 )", "EOF while parsing an object at line 1 column 12"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {R"(["a")", "EOF while parsing a list at line 1 column 4"},
        {R"(["a","b")", "EOF while parsing a list at line 1 column 8"},
        {R"({"x":[)", "EOF while parsing a list at line 1 column 6"},
        {R"({"x":[1)", "EOF while parsing a list at line 1 column 7"},
        {R"({"path":"abc)", "EOF while parsing a string at line 1 column 12"},
        {R"({"path":"abc\)", "EOF while parsing a string at line 1 column 13"},
        {R"({"path":"\u12)", "EOF while parsing a string at line 1 column 13"},
        {R"({"path":"\ud800)", "EOF while parsing a string at line 1 column 15"},
        {R"({"path":"\ud800\)", "EOF while parsing a string at line 1 column 16"},
        {"{\"x\":\"\xe2\x82", "EOF while parsing a string at line 1 column 8"},
        {R"({"x)", "EOF while parsing a string at line 1 column 3"},
        {R"({"path":)", "EOF while parsing a value at line 1 column 8"},
        {R"({"x":1,)", "EOF while parsing a value at line 1 column 7"},
        {R"(["a",)", "EOF while parsing a value at line 1 column 5"},
        {R"({"x":[1,)", "EOF while parsing a value at line 1 column 8"},
        {R"({"x":nul)", "EOF while parsing a value at line 1 column 8"},
        {"nul", "EOF while parsing a value at line 1 column 3"},

        // A byte that cannot start a value; misspelt literals.
        {"x", "expected value at line 1 column 1"},
        {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
        {R"({"path":x})", "expected value at line 1 column 9"},
        {R"({"x":'a'})", "expected value at line 1 column 6"},
        {R"({"x":[.5]})", "expected value at line 1 column 7"},
        {R"({"x":+1})", "expected value at line 1 column 6"},
        {R"({"path":nul})", "expected ident at line 1 column 12"},
        {R"({"x":tru})", "expected ident at line 1 column 9"},
        {R"({"x":False})", "expected value at line 1 column 6"},
        {R"({"x":fals3})", "expected ident at line 1 column 10"},
        {"nulx", "expected ident at line 1 column 4"},

        // Malformed numbers, wherever they stand.
        {R"({"x":01})", "invalid number at line 1 column 7"},
        {R"({"x":-01})", "invalid number at line 1 column 8"},
        {R"({"x":1.})", "invalid number at line 1 column 8"},
        {R"({"x":1.e5})", "invalid number at line 1 column 8"},
        {R"({"x":1e})", "invalid number at line 1 column 8"},
        {R"({"x":1e+})", "invalid number at line 1 column 9"},
        {R"({"x":-a})", "invalid number at line 1 column 7"},
        {R"({"path":-})", "invalid number at line 1 column 10"},
        {R"({"x":1x})", "expected `,` or `}` at line 1 column 7"},

        // A number that must be described but lies beyond a double's range.
        {R"({"path":1e400})", "number out of range at line 1 column 13"},
        {R"({"path":-123.5e999})", "number out of range at line 1 column 18"},
        {"1" + std::string(400, '0'), "number out of range at line 1 column 401"},

        // Faults inside strings.
        {R"({"path":"\x"})", "invalid escape at line 1 column 11"},
        {R"({"path":"\U0041"})", "invalid escape at line 1 column 11"},
        {R"({"path":"\u12G4"})", "invalid escape at line 1 column 14"},
        {R"({"x":"\'"})", "invalid escape at line 1 column 8"},
        {"{\"path\":\"\xff\"}", "invalid unicode code point at line 1 column 11"},
        {"{\"\xfe\":1}", "invalid unicode code point at line 1 column 4"},
        {"{\"path\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
        {"{\"path\":\"\0\"}"s, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10"},
        {"{\"path\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {R"({"path":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 21"},
        {R"({"path":"\udbff\udbff"})", "lone leading surrogate in hex escape at line 1 column 21"},
        {R"({"path":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 15"},
        {R"({"arg":"\uDFFF\uD800"})", "lone leading surrogate in hex escape at line 1 column 14"},
        {R"({"path":"\ud800x"})", "unexpected end of hex escape at line 1 column 16"},
        {R"({"path":"\ud800"})", "unexpected end of hex escape at line 1 column 16"},
        {R"({"path":"\ud800\n"})", "unexpected end of hex escape at line 1 column 17"},
        {R"({"x":"\ud800\u12x4"})", "invalid escape at line 1 column 17"},
    });
}

// Lines count from 1 after each "\n"; columns count bytes from the line start ("\r" included).
TEST(StartParamsDecode, MultiLinePositions) {
    check_all({
        {"{\n  \"path\": \"p\",\n  \"arg\": 5\n}", "invalid type: integer `5`, expected a string at line 3 column 10"},
        {"{\n\"path\":\"p\",\n\"arg\":\"a\"\n,}", "trailing comma at line 4 column 2"},
        {"{\r\n\"path\"\r\n}", "expected `:` at line 3 column 1"},
        {"{\n  \"path\": \"p\",\n  \"arg\": \"a\"\n}\n\nx", "trailing characters at line 6 column 1"},
        {"[\n\"a\"\n]", "invalid length 1, expected struct StartParams with 2 elements at line 3 column 1"},
        {"{\n\"x\": [1,\n2,\n3\n", "EOF while parsing a list at line 5 column 0"},
        {"\n\n{\"path\":\"p\",\n\"path\"", "duplicate field `path` at line 4 column 6"},
        {"{\n}", "missing field `path` at line 2 column 1"},
    });
}

// How found values are named in "invalid type" messages.
TEST(StartParamsDecode, FoundValueNames) {
    const std::vector<Case> cases = {
        {"0", "integer `0`"},
        {"-0", "floating point `-0`"},
        {"-0.0", "floating point `-0`"},
        {"0.0", "floating point `0`"},
        {"18446744073709551615", "integer `18446744073709551615`"},
        {"18446744073709551616", "floating point `18446744073709552000`"},
        {"-9223372036854775808", "integer `-9223372036854775808`"},
        {"-9223372036854775809", "floating point `-9223372036854776000`"},
        {"1.0", "floating point `1`"},
        {"1e2", "floating point `100`"},
        {"1E+2", "floating point `100`"},
        {"1e-2", "floating point `0.01`"},
        {"0.1", "floating point `0.1`"},
        {"-1.5e-7", "floating point `-0.00000015`"},
        {"1e21", "floating point `1000000000000000000000`"},
        {"123456789012345678901234567890", "floating point `123456789012345680000000000000`"},
        {"1e-400", "floating point `0`"},
        {"-1e-400", "floating point `-0`"},
        {"5e-324", "floating point `0." + std::string(323, '0') + "5`"},
        {"1.7976931348623157e308", "floating point `17976931348623157" + std::string(292, '0') + "`"},
        {"0.30000000000000004", "floating point `0.30000000000000004`"},
        {R"("")", R"(string "")"},
        {R"("a\"b\\c\/d")", R"(string "a\"b\\c/d")"},
        {R"("\n\r\t\b\f\u0000\u0001\u001f\u007f\u0080\u009f")",
         R"(string "\n\r\t\u{8}\u{c}\0\u{1}\u{1f}\u{7f}\u{80}\u{9f}")"},
        {R"("\u00e9\u00a0\ud83d\ude00 x")", "string \"\xc3\xa9\\u{a0}\xf0\x9f\x98\x80 x\""},
    };
    for (const auto& c : cases) {
        // At the top level, and (strings aside) as the value of `path`.
        const std::string top = " " + c.body;
        const auto at_top = decode_start_params(top);
        ASSERT_FALSE(at_top) << top;
        EXPECT_EQ(at_top.error().message, "invalid type: " + c.expected + ", expected struct StartParams") << top;
        EXPECT_EQ(at_top.error().column, top.size()) << top;
        if (c.body.front() == '"') continue;
        const std::string field = R"({"arg":"a","path":)" + c.body + "}";
        const auto as_path = decode_start_params(field);
        ASSERT_FALSE(as_path) << field;
        EXPECT_EQ(as_path.error().message, "invalid type: " + c.expected + ", expected a string") << field;
        EXPECT_EQ(as_path.error().column, field.size() - 1) << field;
    }
}

// Depth is bounded only by the body: nothing recurses.
TEST(StartParamsDecode, DeepNesting) {
    constexpr std::size_t depth = 1'000'000;
    const std::string open(depth, '[');
    const std::string close(depth, ']');

    const std::string unclosed = R"({"path":"p","arg":"a","x":)" + open;
    EXPECT_EQ(outcome(unclosed), "EOF while parsing a list at line 1 column " + std::to_string(unclosed.size()));

    EXPECT_EQ(outcome(R"({"x":)" + open + close + R"(,"path":"p","arg":"a"})"), "ok: p|a");
    EXPECT_EQ(outcome(R"({"x":)" + open + "1" + close + "]}"),
              "expected `,` or `}` at line 1 column " + std::to_string(5 + 2 * depth + 2));

    std::string objects = R"({"path":"p","x":)";
    for (std::size_t i = 0; i < depth / 8; ++i) objects += R"({"a":[)";
    objects += "null";
    for (std::size_t i = 0; i < depth / 8; ++i) objects += "]}";
    EXPECT_EQ(outcome(objects + R"(,"arg":"a"})"), "ok: p|a");
    EXPECT_EQ(outcome(objects), "EOF while parsing an object at line 1 column " + std::to_string(objects.size()));
    EXPECT_EQ(outcome(objects + "}"), "missing field `arg` at line 1 column " + std::to_string(objects.size() + 1));

    EXPECT_EQ(outcome(open), "invalid type: sequence, expected a string at line 1 column 1");
    EXPECT_EQ(outcome(R"({"path":)" + open), "invalid type: sequence, expected a string at line 1 column 8");
}

// A top-level string is named in full: characters that are not printable appear as \u{hex},
// whether the body wrote them raw or as escapes. Reported after the closing quote.
TEST(StartParamsDecode, TopLevelStringShownEscaped) {
    const std::string expected = ", expected struct StartParams at line 1 column ";
    check_all({
        {R"("a b's")", R"(invalid type: string "a b's")" + expected + "7"},
        {"\"\xc2\xa0\xe2\x80\x80\xe3\x80\x80\"", R"(invalid type: string "\u{a0}\u{2000}\u{3000}")" + expected + "10"},
        {R"("\u00a0\u2000\u3000")", R"(invalid type: string "\u{a0}\u{2000}\u{3000}")" + expected + "20"},
        {"\"e\xcc\x81\"", R"(invalid type: string "e\u{301}")" + expected + "5"},
        {R"("\u0301e")", R"(invalid type: string "\u{301}e")" + expected + "9"},
        {R"("\u200b\u2028\u2029\ue000\u0378\ufeff")",
         R"(invalid type: string "\u{200b}\u{2028}\u{2029}\u{e000}\u{378}\u{feff}")" + expected + "38"},
        {R"("\udb40\udc01\udbff\udfff\ud83d\ude00")",
         "invalid type: string \"\\u{e0001}\\u{10ffff}\xf0\x9f\x98\x80\"" + expected + "38"},
        {"\"\\t\\u0000\\\"\\\\ \x7f\xc2\x85\"", R"(invalid type: string "\t\0\"\\ \u{7f}\u{85}")" + expected + "18"},
    });
}

// An array or object where a string belongs is named at its opening bracket, before anything
// in it is read (so what follows it does not matter); scalars are named after themselves.
TEST(StartParamsDecode, ContainerInPlaceOfStringAtItsBracket) {
    const std::string seq = "invalid type: sequence, expected a string at line ";
    const std::string map = "invalid type: map, expected a string at line ";
    check_all({
        {"[[", seq + "1 column 1"},
        {"[ \n [", seq + "2 column 1"},
        {"[{", map + "1 column 1"},
        {"[{\"x\":\xff", map + "1 column 1"},
        {R"(["p",[])", seq + "1 column 5"},
        {R"(["p", {"a":1}, "x"])", map + "1 column 6"},
        {R"({"path":[)", seq + "1 column 8"},
        {R"({"path": {)", map + "1 column 9"},
        {R"({"path":"p","arg":[1,2]})", seq + "1 column 18"},
        {"{\"arg\":\n\t{\"x\"}", map + "2 column 1"},
        // Scalars keep the position after the value.
        {R"({"path":true,)", "invalid type: boolean `true`, expected a string at line 1 column 12"},
        {R"(["p",12])", "invalid type: integer `12`, expected a string at line 1 column 7"},
    });
}

// A decoded string is checked for UTF-8 once whole: a bad sequence anywhere in it is reported
// after its closing quote, wherever the string stands.
TEST(StartParamsDecode, InvalidUtf8InDecodedStringAfterClosingQuote) {
    // clang-format off
    const std::string bad_sequences[] = {
        "\xff", "\x80", "\xc3(", "\xc0\x80", "\xc1\xbf", "\xe0\x80\x80", "\xed\xa0\x80", "\xed\xbf\xbf",
        "\xf0\x80\x80\x80", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xe2\x82", "\xf0\x9f\x98", "\xfe\xff",
    };
    // clang-format on
    struct Place {
        std::string before;  // up to the opening quote's content
        std::string after;   // from the closing quote on
    };
    const Place places[] = {
        {"\"", "\""},
        {"[\"", "\",\"a\"]"},
        {"[\"p\",\"", "\"]"},
        {"{\"path\":\"", "\",\"arg\":\"a\"}"},
        {"{\"path\":\"p\",\n\"arg\":\"", "\"}"},
        {"{\"", "\":1}"},                 // an unknown key of the request object
        {"{\"path\":\"p\",\"", "\":1}"},  // the same after a member
    };
    for (const auto& place : places) {
        for (const auto& bad : bad_sequences) {
            // Bytes on either side, an escape in front: the string still ends first.
            const std::string text = "a\\u00e9" + bad + "z\\n";
            const std::string body = place.before + text + place.after;
            const std::size_t quote_end = place.before.size() + text.size() + 1;
            const std::size_t line_start = body.rfind('\n', quote_end - 1);
            const std::size_t column = line_start == std::string::npos ? quote_end : quote_end - line_start - 1;
            const std::string line = line_start == std::string::npos ? "1" : "2";
            EXPECT_EQ(outcome(body), "invalid unicode code point at line " + line + " column " + std::to_string(column))
                << "body: " << body;
        }
    }
    check_all({
        // The string must be read to its end first: other faults in it come before.
        {"{\"path\":\"\xff\\x\"}", "invalid escape at line 1 column 12"},
        {"{\"path\":\"\xff\n\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"{\"path\":\"\xff", "EOF while parsing a string at line 1 column 10"},
        {"{\"path\":\"\xe2\x82", "EOF while parsing a string at line 1 column 11"},
        // A sequence is not completed across an escape.
        {R"({"path":")"
         "\xc3"
         R"(\u00a9"})",
         "invalid unicode code point at line 1 column 17"},
        // Valid text that crosses escapes is accepted.
        {"[\"\xe2\x82\xac\\u20ac\xf0\x9f\x98\x80\",\"\xf4\x8f\xbf\xbf\"]",
         "ok: \xe2\x82\xac\xe2\x82\xac\xf0\x9f\x98\x80|\xf4\x8f\xbf\xbf"},
    });
}

// Values of unknown keys are only checked for the JSON grammar.
TEST(StartParamsDecode, SkippedValuesCheckedForGrammarOnly) {
    const std::string tail = R"(,"path":"p","arg":"a"})";
    // Bytes and escapes a decoded string refuses pass in a skipped one, keys of skipped objects
    // included.
    // clang-format off
    const std::string passing[] = {
        "\"\xff\"", "\"\x80\xc0\x80\xed\xa0\x80\xf4\x90\x80\x80\xfe\"", "\"\xe2\x82\"", "\"\xc3\"",
        R"("\udc00")", R"("\ud800")", R"("\ud800x")", R"("\ud800\u0041")", R"("\uDFFF\uD800")", R"("\ud800\n")",
        R"("\ud800\\")", "[\"\xff\",{\"\xfe\":\"\\udfff\"}]", "{\"\\ud800\":[\"\xc3(\"]}",
    };
    // clang-format on
    for (const auto& value : passing) {
        const std::string body = "{\"x\":" + value + tail;
        EXPECT_EQ(outcome(body), "ok: p|a") << "body: " << body;
    }
    check_all({
        // Escapes still need a valid letter and four hexadecimal digits.
        {R"({"x":"\x"})", "invalid escape at line 1 column 8"},
        {R"({"x":"\ud800\u12x4"})", "invalid escape at line 1 column 17"},
        {R"({"x":"\u12"})", "invalid escape at line 1 column 11"},
        {"{\"x\":\"\xff\\u", "EOF while parsing a string at line 1 column 9"},
        {"{\"x\":\"\xff", "EOF while parsing a string at line 1 column 7"},
        // A control character in a skipped string is reported at its own position, so a raw line
        // feed stays on its line; in a decoded string, after it.
        {"{\"x\":\"\0\"}"s, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 6"},
        {"{\"x\":\"ab\ncd\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
        {"{\"x\":[{\"k\n\":1}]}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
        {"{\"x\":\"\xff\x1f\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
        {"{\"path\":\"ab\ncd\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"{\"x\n\":1}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        // A comma right before the close of a skipped array or object: the close is no value or
        // key. The request object and the array form keep "trailing comma".
        {R"({"x":[1,]})", "expected value at line 1 column 9"},
        {R"({"x":[[],{},"s",]})", "expected value at line 1 column 17"},
        {"{\"x\":[1,\n ]}", "expected value at line 2 column 2"},
        {R"({"x":{"a":1,}})", "key must be a string at line 1 column 13"},
        {R"({"x":[{"a":{"b":[],}}]})", "key must be a string at line 1 column 20"},
        {R"({"x":{"a":1, }})", "key must be a string at line 1 column 14"},
        {R"({"x":[1,)", "EOF while parsing a value at line 1 column 8"},
        {R"({"x":{"a":1,)", "EOF while parsing a value at line 1 column 12"},
        {R"({"path":"p","arg":"a",})", "trailing comma at line 1 column 23"},
        {R"(["a",])", "trailing comma at line 1 column 6"},
    });
}

// A repeated `path` or `arg` is refused where its colon is expected: after the white space that
// follows the key, before the byte that stands there is read.
TEST(StartParamsDecode, DuplicateFieldWhereTheColonBelongs) {
    check_all({
        {"{\"arg\":\"a\",\n\"arg\"  :1}", "duplicate field `arg` at line 2 column 7"},
        {"{\"path\":\"a\",\"path\" \r\n\t :\"b\"}", "duplicate field `path` at line 2 column 2"},
        {"{\"path\":\"a\",\"path\"\n", "duplicate field `path` at line 2 column 0"},
        {R"({"path":"a","path"   )", "duplicate field `path` at line 1 column 21"},
        // The colon missing: at the byte that stands in its place, whatever it is.
        {R"({"path":"a","path" x})", "duplicate field `path` at line 1 column 19"},
        {R"({"arg":"a","arg"})", "duplicate field `arg` at line 1 column 16"},
        {R"({"arg":"a","arg" ,"path":"p"})", "duplicate field `arg` at line 1 column 17"},
        {"{\"arg\":\"a\",\"a\\u0072g\"\t\t\xff", "duplicate field `arg` at line 1 column 23"},
        // The first time, the same key is read on to its colon and value.
        {R"({"path" x})", "expected `:` at line 1 column 9"},
        {R"({"path"   )", "EOF while parsing an object at line 1 column 10"},
        // Unknown keys may repeat.
        {R"({"x" :1,"x"  :2,"path":"p","arg":"a"})", "ok: p|a"},
    });
}

// A "\u" escape with fewer than four bytes before the end of the body is the body ending inside
// the string, at its end, whatever those bytes are; with four bytes left, a byte that is not
// hexadecimal is an invalid escape as before. In decoded and skipped strings alike, for either
// half of a surrogate pair.
TEST(StartParamsDecode, UnicodeEscapeCutByEndOfBody) {
    const std::string tails[] = {"", "1", "12", "123", "x", "\"", "1\"", "\"}", "x}]", "\xff\xfe", "\n", "1\n"};
    struct Place {
        std::string before;  // up to the "\u"
    };
    const Place places[] = {
        {R"({"path":"\u)"},    {R"({"path":"ab\u)"},    {R"(["p","\u)"},   {R"("\u)"},
        {R"({"\u)"},           {R"({"x":"\u)"},         {R"({"x":[{"\u)"}, {R"({"path":"\ud83d\u)"},
        {R"({"x":"\ud83d\u)"}, {R"({"arg":"\u00e9\u)"},
    };
    for (const auto& place : places) {
        for (const auto& tail : tails) {
            const std::string body = place.before + tail;
            const std::size_t newline = body.rfind('\n');
            const std::string end = newline == std::string::npos
                                        ? "1 column " + std::to_string(body.size())
                                        : "2 column " + std::to_string(body.size() - newline - 1);
            EXPECT_EQ(outcome(body), "EOF while parsing a string at line " + end) << "body: " << body;
        }
    }
    check_all({
        // Four bytes or more left: the first byte that is not hexadecimal, as before.
        {R"({"path":"\u12"})", "invalid escape at line 1 column 14"},
        {R"({"x":"\u12"})", "invalid escape at line 1 column 11"},
        {R"({"path":"\u"}  )", "invalid escape at line 1 column 12"},
        {R"(["\u1x"])", "invalid escape at line 1 column 6"},
        {R"({"path":"\ud83d\u12"})", "invalid escape at line 1 column 20"},
        {"[\"\\u\n\n\n\n", "invalid escape at line 2 column 0"},
        {R"({"path":"\u0041)", "EOF while parsing a string at line 1 column 15"},
        {R"({"path":"\u0041"})", "missing field `arg` at line 1 column 17"},
    });
}

// A number read for its value (the whole body, `path`, `arg`, an element of the array form) with
// a significand that is not zero and a positive exponent beyond 32 bits is out of range right
// after the digit that overflowed; the rest is not read. A zero significand or a negative
// exponent reads on and is zero; numbers in skipped values are not evaluated.
TEST(StartParamsDecode, ExponentOverflowOfValuedNumber) {
    const std::string range = "number out of range at line 1 column ";
    const std::string nine = "9999999999";
    check_all({
        {R"({"path":2.5e3000000000})", range + "22"},
        {R"({"path":2.5e30000000000000})", range + "22"},
        {R"({"path":2.5e3000000000x)", range + "22"},
        {"2.5e3000000000", range + "14"},
        {"1e2147483648", range + "12"},
        {"1E+2147483648", range + "13"},
        {"-1e2147483648", range + "13"},
        {"1e0000000002147483650", range + "21"},
        {"1e" + nine + "zzz", range + "12"},
        {"0.001e" + nine, range + "16"},
        {"-0.0000000000000000001e" + nine + "1", range + "33"},
        {R"(["p",1e99999999999])", range + "17"},
        {"{\"arg\":\"a\",\n\"path\":7e99999999999}", "number out of range at line 2 column 19"},
        // The exponent fits: the whole number is read, and lies beyond a double's range.
        {"1e2147483647", range + "12"},
        {"1e2147483647x", range + "12"},
        {R"({"path":1E+0002147483647 })", range + "24"},
        // Zero significand or negative exponent: read to the end, the value is zero.
        {"0e" + nine, "invalid type: floating point `0`, expected struct StartParams at line 1 column 12"},
        {"-0.000e+" + nine + nine,
         "invalid type: floating point `-0`, expected struct StartParams at line 1 column 28"},
        {"1e-" + nine + nine, "invalid type: floating point `0`, expected struct StartParams at line 1 column 23"},
        {R"({"arg":-5e-99999999999})", "invalid type: floating point `-0`, expected a string at line 1 column 22"},
        {"0e" + nine + "x", "invalid type: floating point `0`, expected struct StartParams at line 1 column 12"},
        // Skipped values are not evaluated.
        {R"({"x":1e99999999999,"path":"p","arg":"a"})", "ok: p|a"},
        {R"({"x":[-2.5E+30000000000000],"path":"p","arg":"a"})", "ok: p|a"},
    });
}

// A number cut off by the end of the body is a value the body ended in; with a byte after it,
// the number is malformed.
TEST(StartParamsDecode, NumberCutOffByEndOfBody) {
    check_all({
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1E+", "EOF while parsing a value at line 1 column 3"},
        {" \n-0.5e-", "EOF while parsing a value at line 2 column 6"},
        {R"({"x":-)", "EOF while parsing a value at line 1 column 6"},
        {R"({"x":[2.)", "EOF while parsing a value at line 1 column 8"},
        {R"({"path":1e)", "EOF while parsing a value at line 1 column 10"},
        {R"(["p",-)", "EOF while parsing a value at line 1 column 6"},
        {"- ", "invalid number at line 1 column 2"},
        {"1.}", "invalid number at line 1 column 3"},
        {"1e ", "invalid number at line 1 column 3"},
        {"1e+\n", "invalid number at line 2 column 0"},
        {R"({"x":-})", "invalid number at line 1 column 7"},
        {R"({"x":1.,)", "invalid number at line 1 column 8"},
        // Complete numbers at the end are values.
        {"-0", "invalid type: floating point `-0`, expected struct StartParams at line 1 column 2"},
        {"1e5", "invalid type: floating point `100000`, expected struct StartParams at line 1 column 3"},
        {R"({"x":1)", "EOF while parsing an object at line 1 column 6"},
    });
}

// Every proper prefix of a valid body ends early: an "EOF while parsing" message at its end,
// whatever token (number, literal, escape, multibyte character) the cut falls in.
TEST(StartParamsDecode, EveryPrefixEndsInEof) {
    const std::string body =
        "{\"n\":[-12.5e+3,0,1E-2,true,false,null,{\"k\":\"\\ud83d\\ude00\\n\xff\"},[]],\n"
        "\"path\":\"C:\\\\\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\\u00e9\",\"arg\":\"\\\"a\\\"\"}";
    ASSERT_EQ(outcome(body), "ok: C:\\\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xc3\xa9|\"a\"");
    for (std::size_t n = 0; n < body.size(); ++n) {
        const std::string prefix = body.substr(0, n);
        const auto decoded = decode_start_params(prefix);
        ASSERT_FALSE(decoded) << prefix;
        EXPECT_EQ(decoded.error().message.rfind("EOF while parsing ", 0), 0u)
            << prefix << " -> " << describe(decoded.error());
        const std::size_t newline = prefix.rfind('\n');
        EXPECT_EQ(decoded.error().line, newline == std::string::npos ? 1u : 2u) << prefix;
        EXPECT_EQ(decoded.error().column, newline == std::string::npos ? n : n - newline - 1) << prefix;
    }
}

TEST(StartParamsDecode, DescribeAppendsPosition) {
    EXPECT_EQ(describe(JsonError{"expected value", 12, 0}), "expected value at line 12 column 0");
}

}  // namespace
}  // namespace zerlo
