/*
 * Ends the tracked child under the slot's mutex, so concurrent stops run one after another.
 */
#include "service/hub/state/child_slot.h"

namespace zerlo {

ChildSlot& child_slot() {
    static ChildSlot* slot = new ChildSlot;
    return *slot;
}

void stop_child_locked(ChildSlot& slot) {
    if (!slot.child) return;
    ChildProcess child = std::move(*slot.child);
    // A moved-from optional still holds a value; only reset() empties the slot.
    slot.child.reset();
    terminate_and_wait(child);
}

std::string stop_child() {
    ChildSlot& slot = child_slot();
    std::lock_guard lock(slot.mutex);
    stop_child_locked(slot);
    return {};
}

}  // namespace zerlo
