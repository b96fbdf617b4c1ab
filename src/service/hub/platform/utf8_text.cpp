/*
 * Decodes, checks, cuts and encodes UTF-8 by hand, without keeping state between calls. One strict
 * decoder settles what is well formed, and the length and whole-text checks are built on it, so
 * they cannot disagree. Reading a code point checks nothing itself and relies on a length that the
 * decoder has approved.
 */
#include "service/hub/platform/utf8_text.h"

namespace zerlo {

Utf8Sequence utf8_sequence_at(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return {1, true};
    std::size_t length = 0;
    unsigned char low = 0x80;  // bounds of the second byte; later ones are 0x80..0xBF
    unsigned char high = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII. Like stray
    // continuation bytes and F5..FF, they fall to the last branch as one bad byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return {1, false};
    }
    for (std::size_t i = 1; i < length; ++i) {
        // The i bytes before this one matched, so i is the length to report: E2 82 at the end of
        // the text gives 2, while E2 41 gives 1 and leaves the 41 to be read on its own.
        if (at + i >= text.size()) return {i, false};
        const unsigned char c = byte(at + i);
        if (c < low || c > high) return {i, false};
        low = 0x80;
        high = 0xBF;
    }
    return {length, true};
}

std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
    const Utf8Sequence sequence = utf8_sequence_at(text, at);
    return sequence.well_formed ? sequence.length : 0;
}

std::size_t utf8_valid_prefix(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t length = utf8_sequence_length(text, i);
        // Adding a length of 0 would leave i in place and loop forever.
        if (length == 0) break;
        i += length;
    }
    return i;
}

bool is_valid_utf8(std::string_view text) { return utf8_valid_prefix(text) == text.size(); }

char32_t utf8_code_point(std::string_view text, std::size_t at, std::size_t length) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (length == 1) return lead;
    // The shift leaves the lead's payload bits: for E2 82 AC, length 3 gives the mask 0x0F and cp
    // 0x2, then 0x82, then 0x20AC.
    char32_t cp = lead & (0x7Fu >> length);
    for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3Fu);
    return cp;
}

std::size_t utf8_cut_size(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    // text[size] is the first byte dropped, and it exists because the text is longer than the
    // limit. Cutting 61 E2 82 AC to 3 steps back over AC and 82 and keeps 1 byte.
    std::size_t size = limit;
    while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
    return size;
}

void append_utf8(std::string& out, char32_t cp) {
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

}  // namespace zerlo
