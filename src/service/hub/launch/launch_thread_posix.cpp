/*
 * Starts a detached pthread on a caller's function, carrying body and context across in a heap
 * block that the new thread frees.
 */
#include <pthread.h>

#include <cerrno>
#include <cstddef>
#include <new>

#include "service/hub/launch/launch_thread.h"
#include "service/hub/limits.h"

namespace zerlo {
namespace {

// A reader needs little stack; a small one keeps many of them cheap.

struct Start {
    ThreadBody body;
    void* context;
};

void* run(void* start) {
    // Copied and freed before body runs, so the block is not held for the thread's whole life.
    const Start copy = *static_cast<Start*>(start);
    delete static_cast<Start*>(start);
    copy.body(copy.context);
    return nullptr;
}

}  // namespace

std::uint32_t start_detached_thread(ThreadBody body, void* context) noexcept {
    pthread_attr_t attributes;
    if (int error = pthread_attr_init(&attributes); error != 0) return static_cast<std::uint32_t>(error);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, READER_STACK_SIZE);
    auto* start = new (std::nothrow) Start{body, context};
    int error = start == nullptr ? ENOMEM : 0;
    pthread_t thread;
    if (error == 0) error = pthread_create(&thread, &attributes, run, start);
    pthread_attr_destroy(&attributes);
    // No thread took the block, so it is still owned here; after a failed allocation start is null
    // and delete does nothing.
    if (error != 0) delete start;
    return static_cast<std::uint32_t>(error);
}

}  // namespace zerlo
