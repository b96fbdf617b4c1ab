#include "service/hub/admission/launch_admitted.h"

#include "service/hub/launch/launch.h"

namespace zerlo {

std::string launch_admitted(const StartParams& params, AdmittedFile file, const FileDigest&) {
    // Held open until the launch returns: nobody can change, rename or delete the file in between.
    return launch_child(params.path, params.arg, file);
}

}  // namespace zerlo
