#include "service/hub/admission/launch_admitted.h"

#include <optional>

#include "service/hub/admission/sealed_copy.h"
#include "service/hub/launch/launch.h"

namespace zerlo {

// No folder of the caller's lies on the loader's path of a sealed copy: the location is not judged.
std::string launch_admitted(const StartParams& params, AdmittedFile file, const FileDigest& digest,
                            const std::function<std::string()>&) {
    // Nothing keeps writers out of the file here, so the child runs a sealed copy of it. The copy
    // is hashed again: the file may have changed after its hash or while it was being copied.
    const std::optional<AdmittedFile> copy = sealed_copy(file, digest.size, params.path);
    file.fd.reset();
    const std::optional<FileDigest> copied = copy ? file_digest(*copy) : std::nullopt;
    if (!is_allowed(copied)) return rejection_for(copied);
    return launch_child(params.path, params.arg, *copy);
}

}  // namespace zerlo
