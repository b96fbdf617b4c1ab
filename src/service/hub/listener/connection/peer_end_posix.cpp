#include "service/hub/listener/connection/peer_end.h"

#include <poll.h>
#include <sys/ioctl.h>

namespace zerlo {

// The client's FIN shows as POLLRDHUP however much it sent before is still unread; FIONREAD then
// counts what is left.
std::optional<PeerEnd> peer_end(boost::asio::ip::tcp::socket& socket) noexcept {
    const int fd = socket.native_handle();
    pollfd watched{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&watched, 1, 0) <= 0) return std::nullopt;
    if ((watched.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return PeerEnd{true, 0};
    if ((watched.revents & POLLRDHUP) == 0) return std::nullopt;
    int unread = 0;
    if (::ioctl(fd, FIONREAD, &unread) != 0 || unread < 0) return std::nullopt;
    return PeerEnd{false, static_cast<std::size_t>(unread)};
}

}  // namespace zerlo
