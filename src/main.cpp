// Process entry.
#ifdef _WIN32
// The Windows entry and its dispatch table are added with the service host.
int wmain() { return 0; }
#else
#include "service/posix/foreground_host.h"

int main() { return zerlo::run_foreground_host(); }
#endif
