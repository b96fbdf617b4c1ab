// The fatal lines of the hub reach the error mirror (the service's event log) before the process
// ends: a mirror that saw nothing would leave a failing service silent.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "service/hub/listener/server_socket.h"
#include "service/hub/platform/error_output.h"
#include "service/hub/runtime/runtime.h"

namespace zerlo {
namespace {

// Writes "mirrored: <line>" to standard error, past the C runtime, as the real line is.
void mirror_to_stderr(std::string_view line) noexcept {
    const std::string text = "mirrored: " + std::string(line);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// The whole of standard error: the mirrored copy, then the line itself.
testing::Matcher<const std::string&> mirrored_then_written(const std::string& line) {
    return testing::Matcher<const std::string&>("mirrored: " + line + line);
}

TEST(ErrorMirrorDeathTest, WorkersRefusedIsMirroredThenWritten) {
    EXPECT_EXIT(
        {
            set_error_mirror(mirror_to_stderr);
            exit_thread_start_failure("no threads left");
        },
        testing::ExitedWithCode(EXIT_THREAD_START_FAILURE),
        mirrored_then_written("failed to spawn thread: no threads left\n"));
}

TEST(ErrorMirrorDeathTest, ListenerFailureIsMirroredThenWritten) {
    EXPECT_EXIT(
        {
            set_error_mirror(mirror_to_stderr);
            exit_listener_failure(WSAEADDRINUSE);
        },
        testing::ExitedWithCode(3), mirrored_then_written(listener_failure_line(WSAEADDRINUSE)));
}

TEST(ErrorMirror, NoneByDefaultAndRemovable) {
    set_error_mirror(mirror_to_stderr);
    set_error_mirror(nullptr);
    testing::internal::CaptureStderr();
    write_error_output("only once\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "only once\n");
}

}  // namespace
}  // namespace zerlo
