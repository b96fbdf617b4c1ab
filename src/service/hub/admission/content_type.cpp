// Whether a `start` body's Content-Type names JSON.
//
// Grammar (RFC 9110 8.3.1 and 5.6): media-type = type "/" subtype parameters, with
// parameters = *( OWS ";" OWS [ token "=" ( token / quoted-string ) ] ). Surrounding OWS of the
// whole value is ignored. Any byte outside visible ASCII and tab refuses the value.
#include "service/hub/admission/content_type.h"

#include <cstddef>

#include "service/hub/platform/ascii.h"

namespace zerlo {
namespace {

bool is_tchar(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    // clang-format off
    switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
        return true;
    default:
        return false;
    }
    // clang-format on
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool done() const { return pos_ == text_.size(); }
    bool next_is(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
    void advance() { ++pos_; }

    void skip_ows() {
        while (pos_ < text_.size() && is_ows(text_[pos_])) ++pos_;
    }

    // One or more tchar; empty when there is none.
    std::string_view token() {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && is_tchar(text_[pos_])) ++pos_;
        return text_.substr(start, pos_ - start);
    }

    // DQUOTE *( qdtext / quoted-pair ) DQUOTE, at the opening quote. The value holds visible
    // ASCII and tab only, so every byte but '"' and '\\' is qdtext and every byte may be quoted.
    bool quoted_string() {
        ++pos_;
        while (pos_ < text_.size()) {
            const char c = text_[pos_++];
            if (c == '"') return true;
            if (c == '\\') {
                if (pos_ == text_.size()) return false;
                ++pos_;
            }
        }
        return false;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

bool is_json_content_type(std::optional<std::string_view> first_value) {
    if (!first_value) return true;
    const std::string_view value = *first_value;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (!((byte >= 0x20 && byte <= 0x7E) || byte == '\t')) return false;
    }

    Cursor cursor(value);
    cursor.skip_ows();
    const std::string_view type = cursor.token();
    if (type.empty() || !cursor.next_is('/')) return false;
    cursor.advance();
    const std::string_view subtype = cursor.token();
    if (subtype.empty()) return false;

    for (;;) {
        cursor.skip_ows();
        if (cursor.done()) break;
        if (!cursor.next_is(';')) return false;
        cursor.advance();
        cursor.skip_ows();
        if (cursor.done() || cursor.next_is(';')) continue;  // an empty parameter
        if (cursor.token().empty() || !cursor.next_is('=')) return false;
        cursor.advance();
        if (cursor.next_is('"')) {
            if (!cursor.quoted_string()) return false;
        } else if (cursor.token().empty()) {
            return false;
        }
    }

    const std::string_view base = subtype.substr(0, subtype.find('+'));
    return ascii_iequals(type, "application") && ascii_iequals(base, "json");
}

}  // namespace zerlo
