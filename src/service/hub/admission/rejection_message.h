#pragma once
#include <string>

namespace zerlo {

// The reply to a `start` whose file is not the approved one: its computed digest (empty when the
// file could not be read) beside ALLOWED_SHA256.
std::string rejection_message(const std::string& computed_digest);

}  // namespace zerlo
