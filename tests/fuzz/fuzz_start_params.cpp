// Fuzzes the start body reader and the content-type test with arbitrary bytes. Besides the
// sanitizers, it checks what must hold for every input: a fault's position lies inside the body,
// and an accepted body's fields, written back as JSON, decode to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/hub/admission/content_type.h"
#include "service/hub/admission/start_params.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

std::string json_string(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (byte < 0x20) {
            out += "\\u00";
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0xF]);
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

void check_fault_position(std::string_view body, const zerlo::JsonError& error) {
    require(!error.message.empty());
    require(error.line >= 1);
    std::size_t line = 1;
    std::size_t line_start = 0;
    std::size_t offset = 0;
    // Find the offset that the position names, and check that it is inside the body.
    for (; offset < body.size() && line < error.line; ++offset) {
        if (body[offset] == '\n') {
            ++line;
            line_start = offset + 1;
        }
    }
    require(line == error.line);
    require(line_start + error.column <= body.size());
    require(body.substr(line_start, error.column).find('\n') == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);

    (void)zerlo::is_json_content_type(body);

    const auto decoded = zerlo::decode_start_params(body);
    if (!decoded) {
        check_fault_position(body, decoded.error());
        return 0;
    }
    const std::string again = "{\"arg\":" + json_string(decoded->arg) + ",\"path\":" + json_string(decoded->path) + "}";
    const auto reread = zerlo::decode_start_params(again);
    require(static_cast<bool>(reread));
    require(reread->path == decoded->path && reread->arg == decoded->arg);
    return 0;
}
