#include "service/hub/admission/refusal_report.h"

#include <atomic>

namespace zerlo {
namespace {

std::atomic<RefusalReporter> reporter{nullptr};

}  // namespace

void set_refusal_reporter(RefusalReporter given) noexcept { reporter.store(given); }

void report_refusal(std::string_view report) noexcept {
    if (const RefusalReporter current = reporter.load()) current(report);
}

}  // namespace zerlo
