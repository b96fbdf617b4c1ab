#pragma once
// Where a start refused for its location is reported. The hub knows no event log: the Windows
// host puts its reporter here before it serves (a warning event); without one, nothing is said.
#include <string_view>

namespace zerlo {

using RefusalReporter = void (*)(std::string_view report) noexcept;

void set_refusal_reporter(RefusalReporter reporter) noexcept;
void report_refusal(std::string_view report) noexcept;

}  // namespace zerlo
