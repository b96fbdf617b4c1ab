/*
 * Turns lines of text into Windows events. Both public functions choose a severity and a message
 * id and hand over to report_event, which converts the text to UTF-16, opens the event source for
 * this one report and closes it on leaving. No state is kept between reports.
 */
#include "service/windows/event_log.h"

#include <windows.h>

#include <optional>
#include <string>

#include "event_messages.h"
#include "service/hub/platform/unique_resource.h"
#include "service/hub/platform/utf16_win.h"
#include "service/windows/service_name.h"

namespace zerlo {
namespace {

// An event source handle is closed by DeregisterEventSource, not CloseHandle.
struct EventSourceTraits {
    using value_type = HANDLE;
    static constexpr value_type empty() noexcept { return nullptr; }
    static bool valid(value_type handle) noexcept { return handle != nullptr; }
    static void close(value_type handle) noexcept { DeregisterEventSource(handle); }
};
using UniqueEventSource = UniqueResource<EventSourceTraits>;

DWORD event_id(ServeFailure failure) noexcept {
    switch (failure) {
        case ServeFailure::listener_failed: return MSG_LISTENER_FAILED;
        case ServeFailure::workers_refused: return MSG_WORKERS_REFUSED;
        case ServeFailure::listener_ended: return MSG_LISTENER_ENDED;
        case ServeFailure::registration_failed: return MSG_REGISTRATION_FAILED;
    }
    // Reached only for a value outside the enumerators.
    return MSG_LISTENER_FAILED;
}

void report_event(WORD type, DWORD id, std::string_view line) noexcept {
    try {
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        std::optional<std::wstring> text = to_utf16(line);
        // Text that cannot be converted does not cost the event: it is still reported, with this
        // fixed text in place of the line.
        if (!text) text = to_utf16("(the event's text is not UTF-8)");
        const std::wstring name = service_name_utf16();
        UniqueEventSource source(RegisterEventSourceW(nullptr, name.c_str()));
        if (!source) return;
        // The line travels as the event's single insertion string, hence the count of 1 and no raw
        // data.
        LPCWSTR strings[] = {text->c_str()};
        ReportEventW(source.get(), type, 0, id, nullptr, 1, 0, strings, nullptr);
    } catch (...) {
        // Out of memory while building the text: nothing left to report with.
    }
}

}  // namespace

void report_serve_failure(ServeFailure failure, std::string_view line) noexcept {
    report_event(EVENTLOG_ERROR_TYPE, event_id(failure), line);
}

void report_launch_refusal(std::string_view report) noexcept {
    report_event(EVENTLOG_WARNING_TYPE, MSG_LAUNCH_REFUSED, report);
}

}  // namespace zerlo
