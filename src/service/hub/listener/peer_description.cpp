/*
 * Turns a connection's two ends into a readable line about its client, and equips a request with
 * callbacks that put off the owner lookup until someone asks.
 */
#include <string>

#include "service/hub/listener/peer_user.h"

namespace zerlo {

std::string describe_peer(const PeerEndpoints& connection) {
    const std::uint32_t address = connection.peer_address;
    std::string text = std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xFF) + '.' +
                       std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF) + ':' +
                       std::to_string(connection.peer_port);
    const auto owner = find_peer_owner(connection);
    if (!owner) return text + " (the system names no owner for it)";
    text += " (";
    if (owner->process) text += "process " + std::to_string(*owner->process) + ", ";
    text += "user " + owner->user + ')';
    return text;
}

void tell_request_client(Cancellation& request, NativeSocket socket) {
    const auto ends = read_endpoints(socket);
    if (!ends) return;
    request.describe_client = [ends = *ends] { return describe_peer(ends); };
    request.client_user = [ends = *ends] {
        // Looked up afresh at each call, so the answer reflects that moment.
        auto owner = find_peer_owner(ends);
        return owner ? std::move(owner->user) : std::string();
    };
}

}  // namespace zerlo
