/*
 * Keeps a thread-local pointer to the cancellation held by this thread's scope, so a handler can
 * ask without being passed it. A client found gone on the socket is recorded in the flag, which
 * answers later checks without a system call.
 */
#include "service/hub/runtime/cancellation.h"
#include "service/hub/limits.h"

namespace zerlo {
namespace {

// Looking at the socket costs a system call: once in this many checks.

thread_local const std::shared_ptr<Cancellation>* current = nullptr;
thread_local unsigned checks = 0;

}  // namespace

CancellationScope::CancellationScope(std::shared_ptr<Cancellation> cancellation) noexcept
    : cancellation_(std::move(cancellation)) {
    current = &cancellation_;
    checks = 0;
}

// Clears the pointer rather than restoring an earlier one, so scopes must not nest on a thread.
CancellationScope::~CancellationScope() { current = nullptr; }

std::shared_ptr<Cancellation> current_cancellation() noexcept { return current != nullptr ? *current : nullptr; }

bool cancelled_now(Cancellation& cancellation) noexcept {
    if (cancellation.requested.load(std::memory_order_relaxed)) return true;
    if (cancellation.socket < 0 || !client_gone(cancellation.socket)) return false;
    cancellation.requested.store(true, std::memory_order_relaxed);
    return true;
}

bool request_cancelled() noexcept {
    Cancellation* cancellation = current != nullptr ? current->get() : nullptr;
    if (cancellation == nullptr) return false;
    if (cancellation->requested.load(std::memory_order_relaxed)) return true;
    // Each scope restarts the count, so its first check here looks at the socket: an interval of 4
    // would look on checks 1, 5 and 9.
    if (cancellation->socket < 0 || ++checks % SOCKET_CHECK_INTERVAL != 1) return false;
    if (!client_gone(cancellation->socket)) return false;
    cancellation->requested.store(true, std::memory_order_relaxed);
    return true;
}

}  // namespace zerlo
