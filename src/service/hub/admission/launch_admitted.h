#pragma once
// The last step of `start`, once the file's digest is the approved one. Keeping the launched
// bytes equal to the hashed ones is done per system: Windows keeps the hashed file open against
// writers until the launch returns, POSIX launches a sealed copy of it, hashed again.
#include <functional>
#include <string>

#include "service/hub/admission/admission.h"
#include "service/hub/admission/start_params.h"
#include "service/hub/launch/admitted_file.h"

namespace zerlo {

// Launches `file`, opened from params.path and hashed to `digest`, the approved one. Returns what
// handle_start returns. On Windows the file must lie where only administrators can change it
// (launch_location.h): otherwise nothing is stopped or started, the refusal is the reply, and it
// is reported with `describe_client` (may be empty) naming who asked.
std::string launch_admitted(const StartParams& params, AdmittedFile file, const FileDigest& digest,
                            const std::function<std::string()>& describe_client);

}  // namespace zerlo
