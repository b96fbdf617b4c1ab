#include "service/hub/start_params.h"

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
        {R"({"path":[]})", "invalid type: sequence, expected a string at line 1 column 9"},
        {R"({"path":{"a":1}})", "invalid type: map, expected a string at line 1 column 9"},
        {R"({"path":"p","arg":true})", "invalid type: boolean `true`, expected a string at line 1 column 22"},
        {R"(["a",false])", "invalid type: boolean `false`, expected a string at line 1 column 10"},
        {R"([["a"],"b"])", "invalid type: sequence, expected a string at line 1 column 2"},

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

        // Duplicate keys, reported once the second key has been read (before its value).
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
        {R"({"x":[1,]})", "trailing comma at line 1 column 9"},
        {R"({"x":{"a":1,}})", "trailing comma at line 1 column 13"},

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
        {R"({"x":-)", "invalid number at line 1 column 6"},
        {R"({"x":2.)", "invalid number at line 1 column 7"},
        {R"({"path":-})", "invalid number at line 1 column 10"},
        {"-", "invalid number at line 1 column 1"},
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
        {"{\"path\":\"\xff\"}", "invalid unicode code point at line 1 column 10"},
        {"{\"x\":\"\xc3(\"}", "invalid unicode code point at line 1 column 8"},
        {"{\"x\":\"\xc0\x80\"}", "invalid unicode code point at line 1 column 7"},
        {"{\"x\":\"\xe0\x80\x80\"}", "invalid unicode code point at line 1 column 8"},
        {"{\"x\":\"\xed\xa0\x80\"}", "invalid unicode code point at line 1 column 8"},
        {"{\"x\":\"\xf4\x90\x80\x80\"}", "invalid unicode code point at line 1 column 8"},
        {"{\"x\":\"\xf5\x80\x80\x80\"}", "invalid unicode code point at line 1 column 7"},
        {"{\"x\":\"\x80\"}", "invalid unicode code point at line 1 column 7"},
        {"{\"x\":\"\xe2\x82\"}", "invalid unicode code point at line 1 column 9"},
        {"{\"\xfe\":1}", "invalid unicode code point at line 1 column 3"},
        {"{\"path\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
        {"{\"x\":\"\0\"}"s, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
        {"{\"path\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {R"({"path":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 21"},
        {R"({"path":"\udbff\udbff"})", "lone leading surrogate in hex escape at line 1 column 21"},
        {R"({"path":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 15"},
        {R"({"x":"\uDFFF\uD800"})", "lone leading surrogate in hex escape at line 1 column 12"},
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
        {R"("\u00e9\u00a0\ud83d\ude00 x")", "string \"\xc3\xa9\xc2\xa0\xf0\x9f\x98\x80 x\""},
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

    EXPECT_EQ(outcome(open), "invalid type: sequence, expected a string at line 1 column 2");
    EXPECT_EQ(outcome(R"({"path":)" + open), "invalid type: sequence, expected a string at line 1 column 9");
}

TEST(StartParamsDecode, DescribeAppendsPosition) {
    EXPECT_EQ(describe(JsonError{"expected value", 12, 0}), "expected value at line 12 column 0");
}

}  // namespace
}  // namespace zerlo
