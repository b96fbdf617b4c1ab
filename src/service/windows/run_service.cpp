#include "service/windows/run_service.h"

#include <windows.h>

#include <string>

#include "service/hub/admission/refusal_report.h"
#include "service/hub/listener/server.h"
#include "service/windows/event_log.h"
#include "service/windows/control_handler.h"
#include "service/windows/running_status.h"
#include "service/windows/service_name.h"

namespace zerlo {

Expected<std::monostate, ApiFailure> run_service(Runtime& runtime) {
    SERVICE_STATUS_HANDLE status_handle = nullptr;
    DWORD registration_error = NO_ERROR;
    {
        const std::wstring name = service_name_utf16();
        status_handle = RegisterServiceCtrlHandlerExW(name.c_str(), control_handler, nullptr);
        if (status_handle == nullptr) registration_error = GetLastError();
    }
    if (status_handle == nullptr) return Unexpected{ApiFailure{"RegisterServiceCtrlHandlerExW", registration_error}};

    // The handle is used for this one report and never closed.
    SERVICE_STATUS status = RUNNING_STATUS;
    if (!SetServiceStatus(status_handle, &status)) return Unexpected{ApiFailure{"SetServiceStatus", GetLastError()}};

    // What a start refuses for its location is for an administrator to see.
    set_refusal_reporter(report_launch_refusal);
    serve_control_api(runtime);
    return std::monostate{};
}

}  // namespace zerlo
