#pragma once
#include "service/hub/runtime/runtime.h"

namespace zerlo {

// Binds 127.0.0.1:47890 and serves the control API (HTTP/1.0, HTTP/1.1, HTTP/2 by prior
// knowledge). Set-up and the accept loop run on the calling thread; every connection is a task on
// the runtime's workers. A listener set-up failure writes "error binding to 127.0.0.1:47890: error
// creating server listener: <system text> (os error N)" and a LF to standard error and ends the
// process at once with exit code 3. Never returns: an accepted connection whose local address
// cannot be read is closed, and the loop goes on. Open connections are capped
// (process_connection_cap); at the cap a newcomer is still served and another connection closed.
void serve_control_api(Runtime& runtime);

}  // namespace zerlo
