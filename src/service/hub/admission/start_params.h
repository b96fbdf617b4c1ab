#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "service/hub/platform/expected.h"

namespace zerlo {

// The body of a `start` request.
struct StartParams {
    std::string path;
    std::string arg;
};

// A decoding fault: the message of the JSON reader and where it was found (line from 1, column
// in bytes from the start of that line).
struct JsonError {
    std::string message;
    std::size_t line = 1;
    std::size_t column = 0;
};

// "<message> at line L column C", the text clients see after "Request body deserialize error: ".
std::string describe(const JsonError& error);

// Strict JSON (RFC 8259): an object with string keys `path` and `arg` (others skipped, duplicates
// refused) or an array of exactly two strings.
Expected<StartParams, JsonError> decode_start_params(std::string_view body);

}  // namespace zerlo
