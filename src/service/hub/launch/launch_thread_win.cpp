#include <windows.h>

#include <new>

#include "service/hub/launch/launch_thread.h"
#include "service/hub/limits.h"

namespace zerlo {
namespace {

// A reader needs little stack; reserving a small one keeps many of them cheap.

struct Start {
    ThreadBody body;
    void* context;
};

DWORD WINAPI run(LPVOID start) {
    const Start copy = *static_cast<Start*>(start);
    delete static_cast<Start*>(start);
    copy.body(copy.context);
    return 0;
}

}  // namespace

std::uint32_t start_detached_thread(ThreadBody body, void* context) noexcept {
    auto* start = new (std::nothrow) Start{body, context};
    if (start == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    HANDLE thread = CreateThread(nullptr, READER_STACK_SIZE, run, start, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) {
        const DWORD error = GetLastError();
        delete start;
        return error;
    }
    CloseHandle(thread);  // detached: nobody waits for it
    return 0;
}

}  // namespace zerlo
