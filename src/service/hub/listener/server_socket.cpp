/*
 * Turns a listener set-up error code into one line on standard error and ends the process.
 */
#include "service/hub/listener/server_socket.h"

#include <cstdlib>

#include "service/hub/limits.h"
#include "service/hub/platform/error_output.h"
#include "service/hub/platform/os_error.h"

namespace zerlo {

std::string listener_failure_line(std::uint32_t code) {
    std::string line = "error binding to ";
    line += LISTEN_ADDR;
    line += ": error creating server listener: ";
    line += os_error_text(code);
    line += '\n';
    return line;
}

void exit_listener_failure(std::uint32_t code) {
    write_error_output(listener_failure_line(code));
    // _Exit runs no atexit handlers or static destructors, so the line has to be written before
    // it.
    std::_Exit(3);
}

}  // namespace zerlo
