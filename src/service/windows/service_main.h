#pragma once
#include <windows.h>

namespace zerlo {

// The service main routine named in the dispatch table. Creates the runtime, runs run_service on
// this (the service) thread and returns when it ends. The start parameters are ignored.
void WINAPI service_main(DWORD argc, LPWSTR* argv);

}  // namespace zerlo
