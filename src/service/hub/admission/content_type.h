#pragma once
#include <optional>
#include <string_view>

namespace zerlo {

// Whether a `start` body may be read as JSON, given the first Content-Type value of the request
// (nullopt when the header is absent, which counts as JSON).
bool is_json_content_type(std::optional<std::string_view> first_value);

}  // namespace zerlo
