#pragma once
#include <string>
#include <string_view>

#include "service/hub/admission/json_error.h"
#include "service/hub/platform/expected.h"

namespace zerlo {

// The body of a `start` request.
struct StartParams {
    std::string path;
    std::string arg;
};

// Strict JSON (RFC 8259): an object with string keys `path` and `arg` (others skipped, duplicates
// refused) or an array of exactly two strings.
Expected<StartParams, JsonError> decode_start_params(std::string_view body);

}  // namespace zerlo
