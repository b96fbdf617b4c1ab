/*
 * Pins down which Content-Type values is_json_content_type takes as JSON, with one table of values
 * that must pass and one of values that must fail. Each goes straight to the function, and a
 * failure prints the value in brackets so that blanks at its ends show.
 */
#include "service/hub/admission/content_type.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zerlo {
namespace {

using namespace std::string_literals;

// An absent header passes, but a present and empty one is rejected below, so a caller must keep
// the two apart.
TEST(ContentType, NoHeaderIsJson) { EXPECT_TRUE(is_json_content_type(std::nullopt)); }

TEST(ContentType, Accepted) {
    // Letter case is ignored in type and subtype, and empty parameters are skipped. A quoted
    // parameter value may hold a semicolon, an escaped quote or nothing, while an unquoted one may
    // not be empty.
    const std::vector<std::string> values = {
        "application/json",
        "APPLICATION/JSON",
        "Application/Json",
        "application/json; charset=utf-8",
        "application/json;charset=UTF-8",
        "application/json ; charset=utf-8",
        "application/json\t;\tcharset=utf-8",
        "application/json; charset=\"utf-8\"",
        R"(application/json; a=b; c="d;e\"f"; g="")",
        "application/json; x=!#$%&'*+-.^_`|~09AZaz",
        "application/json;",
        "application/json;;a=b",
        "application/json; ;a=b",
        "  application/json  ",
        "\tapplication/json",
        // The subtype counts up to its first "+".
        "application/json+x",
        "application/JSON+anything",
        "application/json+",
        "application/json+x+y; charset=utf-8",
    };
    for (const auto& value : values) {
        EXPECT_TRUE(is_json_content_type(value)) << '[' << value << ']';
    }
}

TEST(ContentType, Rejected) {
    // In ld+json the subtype before the plus is ld, so it fails where json+x passes. In "a\" the
    // backslash escapes the closing quote, leaving the string open. The s suffix keeps the NUL
    // byte: a plain literal would end there and become the accepted application/json.
    const std::vector<std::string> values = {
        "",
        " ",
        "text/plain",
        "text/json",
        "application/ld+json",
        "application/+json",
        "application/x-json",
        "application/jsonx",
        "application/json5",
        "applicatio/json",
        "application/xml",
        "*/*",
        "application/*",
        "*/json",
        "application",
        "json",
        "application/",
        "/json",
        "application /json",
        "application/ json",
        "application/json/x",
        "application/json charset=utf-8",
        "application/json, text/plain",
        "application/json; charset",
        "application/json; charset=",
        "application/json; =utf-8",
        "application/json; charset = utf-8",
        "application/json; charset =utf-8",
        "application/json; charset=utf 8",
        "application/json; charset=\"utf-8",
        R"(application/json; charset="a\")",
        "application/json; charset=\"a\"b",
        "application/json; charset=a/b",
        "application/json; charset=a=b",
        "application/json; (comment)",
        // Only visible ASCII and tab.
        "application/json\x7f",
        "application/json; charset=\xc3\xa9",
        "\xc3\xa1pplication/json",
        "application/json\r\n",
        "application/json\n",
        "application/json\0"s,
        "application/json; charset=\"\x01\"",
    };
    for (const auto& value : values) {
        EXPECT_FALSE(is_json_content_type(value)) << '[' << value << ']';
    }
}

}  // namespace
}  // namespace zerlo
