#pragma once

namespace zerlo {

// The Linux development host: serves the control API in the foreground until SIGTERM or SIGINT,
// which end the process at once with exit code 0 (any child keeps running), like the stop control
// of the Windows service.
int run_foreground_host();

}  // namespace zerlo
