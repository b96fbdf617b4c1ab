#pragma once
// The admitted file's location as the launch-location judgement reads it (Windows only). Every
// folder from the file's own up to its volume's root is opened and held, sharing no delete: until
// the launch has returned nobody can rename, move or replace any of them, so the folders judged
// are the ones the loader searches. Each descriptor is read from its open handle, never by path.
#include <string>
#include <vector>

#include "service/hub/admission/launch_location.h"
#include "service/hub/launch/admitted_file.h"
#include "service/hub/platform/unique_handle.h"

namespace zerlo {

struct HeldLocation {
    std::vector<LocationPart> parts;    // the file first, then each folder up to the root
    std::vector<UniqueHandle> folders;  // held open until this is dropped
};

// Reads the file's final path and the owner and DACL of it and of each of its folders. A
// component that cannot be opened or read, or whose path is no longer the one it had, comes back
// without its security (judged unsafe).
HeldLocation hold_launch_location(const AdmittedFile& file);

// The user of the service's own token as a string SID ("" when the system will not say).
std::string service_user_sid();

}  // namespace zerlo
