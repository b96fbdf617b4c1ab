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

std::function<std::string()> peer_describer(NativeSocket socket) {
    const auto ends = read_endpoints(socket);
    if (!ends) return {};
    return [ends = *ends] { return describe_peer(ends); };
}

}  // namespace zerlo
