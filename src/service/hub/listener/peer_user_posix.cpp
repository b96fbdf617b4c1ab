#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "service/hub/listener/peer_user.h"
#include "service/hub/platform/unique_fd.h"

namespace zerlo {
namespace {

// The kernel answers a lookup before the request's send returns; the wait only bounds a kernel
// that does not.
constexpr suseconds_t REPLY_WAIT_US = 100'000;

std::uint32_t errno_code() noexcept { return static_cast<std::uint32_t>(errno); }

Expected<UniqueFd, std::uint32_t> open_diag_socket() noexcept {
    UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd) return Unexpected{errno_code()};
    const timeval wait{0, REPLY_WAIT_US};
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) return Unexpected{errno_code()};
    return fd;
}

struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

// The client's socket is the one whose source is the peer's end and destination ours.
Request request_for(const PeerEndpoints& connection, std::uint32_t sequence) noexcept {
    Request request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = sequence;
    request.body.sdiag_family = AF_INET;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    request.body.id.idiag_sport = htons(connection.peer_port);
    request.body.id.idiag_dport = htons(connection.local_port);
    request.body.id.idiag_src[0] = htonl(connection.peer_address);
    request.body.id.idiag_dst[0] = htonl(connection.local_address);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return request;
}

// Whether the socket found is the client's end itself: with no such connection the kernel may
// answer with a socket listening at the client's port, whose owner is not the client.
bool is_client_end(const inet_diag_msg& found, const Request& request) noexcept {
    const inet_diag_sockid& asked = request.body.id;
    return found.id.idiag_sport == asked.idiag_sport && found.id.idiag_dport == asked.idiag_dport &&
           found.id.idiag_src[0] == asked.idiag_src[0] && found.id.idiag_dst[0] == asked.idiag_dst[0];
}

// The answer to `request` among the messages of one datagram; EAGAIN when it holds none.
Expected<PeerUser, std::uint32_t> answer_in(const unsigned char* data, std::size_t size, const Request& request) {
    const std::uint32_t sequence = request.header.nlmsg_seq;
    std::size_t at = 0;
    while (size - at >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, data + at, sizeof header);
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > size - at) break;
        const unsigned char* payload = data + at + NLMSG_HDRLEN;
        const std::size_t payload_size = header.nlmsg_len - std::min<std::size_t>(header.nlmsg_len, NLMSG_HDRLEN);
        if (header.nlmsg_seq == sequence) {
            if (header.nlmsg_type == NLMSG_ERROR && payload_size >= sizeof(nlmsgerr)) {
                nlmsgerr error;
                std::memcpy(&error, payload, sizeof error);
                return Unexpected{static_cast<std::uint32_t>(error.error < 0 ? -error.error : EPROTO)};
            }
            if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY && payload_size >= sizeof(inet_diag_msg)) {
                inet_diag_msg found;
                std::memcpy(&found, payload, sizeof found);
                // No inode: the client closed its socket, and what is left of it (a time-wait
                // entry) reports user 0: that is nobody's connection, not the administrator's.
                if (found.idiag_inode == 0 || !is_client_end(found, request)) return Unexpected{std::uint32_t{ENOENT}};
                return PeerUser("uid:" + std::to_string(found.idiag_uid));
            }
        }
        at += NLMSG_ALIGN(header.nlmsg_len);
    }
    return Unexpected{std::uint32_t{EAGAIN}};
}

Expected<PeerUser, std::uint32_t> ask(int fd, const PeerEndpoints& connection, std::uint32_t sequence) {
    const Request request = request_for(connection, sequence);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
        return Unexpected{errno_code()};
    }
    alignas(nlmsghdr) unsigned char buffer[4096];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return Unexpected{errno_code()};
        }
        auto answer = answer_in(buffer, static_cast<std::size_t>(got), request);
        if (answer || answer.error() != EAGAIN) return answer;
        // An answer to an earlier request that had timed out: read on.
    }
}

}  // namespace

Expected<PeerEndpoints, std::uint32_t> read_endpoints(NativeSocket socket) noexcept {
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t local_size = sizeof local;
    socklen_t peer_size = sizeof peer;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
        ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
        return Unexpected{errno_code()};
    }
    if (local.sin_family != AF_INET || peer.sin_family != AF_INET) return Unexpected{std::uint32_t{EAFNOSUPPORT}};
    return PeerEndpoints{ntohl(local.sin_addr.s_addr), ntohs(local.sin_port), ntohl(peer.sin_addr.s_addr),
                         ntohs(peer.sin_port)};
}

namespace {

std::vector<Expected<PeerUser, std::uint32_t>> find_with(const Expected<int, std::uint32_t>& fd,
                                                         std::uint32_t& sequence,
                                                         std::span<const PeerEndpoints> connections) {
    std::vector<Expected<PeerUser, std::uint32_t>> users;
    users.reserve(connections.size());
    for (const PeerEndpoints& connection : connections) {
        if (!fd) {
            users.emplace_back(Unexpected{fd.error()});
            continue;
        }
        users.push_back(ask(*fd, connection, ++sequence));
    }
    return users;
}

}  // namespace

std::vector<Expected<PeerUser, std::uint32_t>> find_peer_users(std::span<const PeerEndpoints> connections) {
    const auto fd = open_diag_socket();
    std::uint32_t sequence = 0;
    return find_with(
        fd ? Expected<int, std::uint32_t>(fd->get()) : Expected<int, std::uint32_t>(Unexpected{fd.error()}), sequence,
        connections);
}

Expected<PeerOwner, std::uint32_t> find_peer_owner(const PeerEndpoints& connection) {
    auto users = find_peer_users(std::span(&connection, 1));
    if (!users.front()) return Unexpected{users.front().error()};
    return PeerOwner{std::nullopt, std::move(*users.front())};
}

// The socket is opened once, with the service: at the cap the process may have no descriptor to
// spare for one. A later answer to a request that timed out is told apart by its sequence number.
PeerUserLookup peer_user_lookup() {
    struct Asker {
        UniqueFd fd;
        std::uint32_t sequence = 0;
    };
    auto asker = std::make_shared<Asker>();
    if (auto opened = open_diag_socket()) asker->fd = std::move(*opened);
    return {[asker](std::span<const PeerEndpoints> connections) {
                if (!asker->fd) {
                    auto opened = open_diag_socket();
                    if (!opened) return find_with(Unexpected{opened.error()}, asker->sequence, connections);
                    asker->fd = std::move(*opened);
                }
                return find_with(asker->fd.get(), asker->sequence, connections);
            },
            false};
}

}  // namespace zerlo
