#include "service/hub/admission/launch_admitted.h"

#include "service/hub/admission/held_location_win.h"
#include "service/hub/admission/launch_location.h"
#include "service/hub/admission/refusal_report.h"
#include "service/hub/launch/launch.h"

namespace zerlo {

std::string launch_admitted(const StartParams& params, AdmittedFile file, const FileDigest&,
                            const std::function<std::string()>& describe_client) {
    // The file's folders stay held with it until the launch returns: what was judged is what runs.
    const HeldLocation location = hold_launch_location(file);
    static const std::vector<std::string> trusted = trusted_sids(service_user_sid());
    const LocationVerdict verdict = judge_launch_location(location.parts, trusted);
    if (!verdict.safe) {
        const LocationPart& part = location.parts[verdict.part];
        const std::string who = describe_client ? describe_client() : "a client the service cannot name";
        report_refusal(location_refusal_report(location.parts.front().path, part, verdict, who));
        return location_refusal_text(part, verdict);
    }
    // Held open until the launch returns: nobody can change, rename or delete the file in between.
    return launch_child(params.path, params.arg, file);
}

}  // namespace zerlo
