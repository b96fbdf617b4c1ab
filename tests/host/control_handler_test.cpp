// The control handler in-process: Wine's service control manager refuses most controls itself
// and hides the handler's answer to the ones it passes on, so the answers are checked here.
#include "service/windows/control_handler.h"

#include <gtest/gtest.h>

namespace zerlo {
namespace {

DWORD send(DWORD control) { return control_handler(control, 0, nullptr, nullptr); }

TEST(ControlHandler, InterrogateIsAnsweredWithNoError) { EXPECT_EQ(send(SERVICE_CONTROL_INTERROGATE), NO_ERROR); }

TEST(ControlHandler, EveryOtherControlIsNotImplemented) {
    const DWORD controls[] = {
        0,
        SERVICE_CONTROL_PAUSE,
        SERVICE_CONTROL_CONTINUE,
        SERVICE_CONTROL_SHUTDOWN,
        SERVICE_CONTROL_PARAMCHANGE,
        SERVICE_CONTROL_NETBINDADD,
        SERVICE_CONTROL_DEVICEEVENT,
        SERVICE_CONTROL_HARDWAREPROFILECHANGE,
        SERVICE_CONTROL_POWEREVENT,
        SERVICE_CONTROL_SESSIONCHANGE,
        SERVICE_CONTROL_PRESHUTDOWN,
        128,
        200,
        255,
        256,
        0xFFFFFFFF,
    };
    for (DWORD control : controls) EXPECT_EQ(send(control), ERROR_CALL_NOT_IMPLEMENTED) << "control " << control;
}

TEST(ControlHandlerDeathTest, StopEndsTheProcessWithExitCodeZeroAndWritesNothing) {
    EXPECT_EXIT(send(SERVICE_CONTROL_STOP), testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace zerlo
