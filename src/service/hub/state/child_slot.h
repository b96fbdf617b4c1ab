#pragma once
#include <mutex>
#include <optional>
#include <string>

#include "service/hub/state/child_process.h"

namespace zerlo {

// The one child the service tracks. Lock order: ChildSlot before LogRing.
struct ChildSlot {
    std::mutex mutex;
    std::optional<ChildProcess> child;
};

// The process-wide slot, created on first use and never destroyed.
ChildSlot& child_slot();

// Terminates and waits for the held child while the caller holds slot.mutex; empties the slot.
void stop_child_locked(ChildSlot& slot);

// Terminates and waits for the held child, if any, and empties the slot. Always returns "".
std::string stop_child();

}  // namespace zerlo
