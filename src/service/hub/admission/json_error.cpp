#include "service/hub/admission/json_error.h"

namespace zerlo {

std::string describe(const JsonError& error) {
    std::string text = error.message;
    text += " at line ";
    text += std::to_string(error.line);
    text += " column ";
    text += std::to_string(error.column);
    return text;
}

}  // namespace zerlo
