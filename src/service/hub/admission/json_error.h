#pragma once
#include <cstddef>
#include <string>

namespace zerlo {

// A decoding fault: the message of the JSON reader and where it was found (line from 1, column
// in bytes from the start of that line).
struct JsonError {
    std::string message;
    std::size_t line = 1;
    std::size_t column = 0;
};

// "<message> at line L column C", the text clients see after "Request body deserialize error: ".
std::string describe(const JsonError& error);

}  // namespace zerlo
