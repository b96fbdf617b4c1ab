#include "service/hub/admission/rejection_message.h"

#include "allowed_digest.h"

namespace zerlo {

std::string rejection_message(const std::string& computed_digest) {
    std::string text = "The SHA256 hash of the program requesting execution is: ";
    text += computed_digest;
    text += ". The helper program only allows execution of applications with the SHA256 hash: ";
    text += ALLOWED_SHA256;
    text += '.';
    return text;
}

}  // namespace zerlo
