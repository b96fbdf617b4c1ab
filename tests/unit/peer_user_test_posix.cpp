// The user behind a loopback connection, as the Linux kernel tells it (sock_diag).
#include "service/hub/listener/peer_user.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "service/hub/platform/unique_fd.h"

namespace zerlo {
namespace {

constexpr uid_t NOBODY = 65534;

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// A listener on 127.0.0.1 at a port the system picks, and that port.
UniqueFd listen_loopback(std::uint16_t& port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), 8) != 0 || ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return UniqueFd();
    }
    port = ntohs(address.sin_port);
    return fd;
}

// Async-signal-safe: also used in a forked child.
int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

std::string user_text(const Expected<PeerUser, std::uint32_t>& found) {
    return found ? *found : "error " + std::to_string(found.error());
}

Expected<PeerUser, std::uint32_t> user_of(const PeerEndpoints& connection) {
    const PeerEndpoints one[] = {connection};
    auto found = find_peer_users(one);
    return found.size() == 1 ? found[0] : Expected<PeerUser, std::uint32_t>(Unexpected{std::uint32_t{0}});
}

TEST(PeerUser, AClientOfThisProcessIsThisUserAndAnEndWithNoSocketIsNobodys) {
    std::uint16_t port = 0;
    UniqueFd listener = listen_loopback(port);
    ASSERT_TRUE(listener);
    UniqueFd client(connect_loopback(port));
    ASSERT_TRUE(client);
    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted);

    const auto endpoints = read_endpoints(accepted.get());
    ASSERT_TRUE(endpoints);
    sockaddr_in client_address{};
    socklen_t size = sizeof client_address;
    ASSERT_EQ(::getsockname(client.get(), reinterpret_cast<sockaddr*>(&client_address), &size), 0);
    EXPECT_EQ(endpoints->local_address, INADDR_LOOPBACK);
    EXPECT_EQ(endpoints->local_port, port);
    EXPECT_EQ(endpoints->peer_address, INADDR_LOOPBACK);
    EXPECT_EQ(endpoints->peer_port, ntohs(client_address.sin_port));

    PeerEndpoints no_client = *endpoints;
    no_client.peer_port = port;  // no client has it, a listening socket does: that is no client
    const std::vector<PeerEndpoints> asked = {*endpoints, no_client, *endpoints};
    const auto found = find_peer_users(asked);
    ASSERT_EQ(found.size(), asked.size());
    const std::string me = "uid:" + std::to_string(::geteuid());
    EXPECT_EQ(user_text(found[0]), me);
    EXPECT_FALSE(found[1]) << user_text(found[1]);
    EXPECT_EQ(user_text(found[2]), me) << "a failed lookup does not spoil the next one";

    // In words, for a report: the client's end and its user; the end alone when nobody owns it.
    const std::string end = "127.0.0.1:" + std::to_string(endpoints->peer_port);
    EXPECT_EQ(describe_peer(*endpoints), end + " (user " + me + ")");
    Cancellation request;
    tell_request_client(request, accepted.get());
    EXPECT_EQ(request.describe_client(), end + " (user " + me + ")");
    EXPECT_EQ(request.client_user(), me);
    EXPECT_EQ(describe_peer(no_client), "127.0.0.1:" + std::to_string(port) + " (the system names no owner for it)");

    // The service's own asker keeps its socket across lookups.
    const PeerUserLookup kept = peer_user_lookup();
    EXPECT_FALSE(kept.lists_every_connection);
    for (int round = 0; round < 2; ++round) {
        const auto again = kept.find(asked);
        ASSERT_EQ(again.size(), asked.size());
        EXPECT_EQ(user_text(again[0]), me);
        EXPECT_FALSE(again[1]) << user_text(again[1]);
    }
}

// A client's user is the one that made its socket, and a client that closed its socket is
// nobody's: what the kernel keeps of it says user 0, which must not pass for the administrator.
TEST(PeerUser, AnotherUsersClientIsThatUserUntilItClosesItsSocket) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a client as another user";
    std::uint16_t port = 0;
    UniqueFd listener = listen_loopback(port);
    ASSERT_TRUE(listener);
    int to_child[2];
    int from_child[2];
    ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // As nobody: connect, say so, close when told, say so, end when the test closes its pipe.
        ::close(to_child[1]);
        ::close(from_child[0]);
        char status = 'c';
        if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) status = 'u';
        const int fd = status == 'c' ? connect_loopback(port) : -1;
        if (status == 'c' && fd < 0) status = 'f';
        char go = 0;
        if (::write(from_child[1], &status, 1) != 1 || ::read(to_child[0], &go, 1) != 1) ::_exit(1);
        if (fd >= 0) ::close(fd);
        if (::write(from_child[1], &status, 1) != 1 || ::read(to_child[0], &go, 1) < 0) ::_exit(1);
        ::_exit(0);
    }
    UniqueFd to_child_write(to_child[1]);
    UniqueFd from_child_read(from_child[0]);
    ::close(to_child[0]);
    ::close(from_child[1]);
    char status = 0;
    ASSERT_EQ(::read(from_child_read.get(), &status, 1), 1);
    if (status == 'u') {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        GTEST_SKIP() << "cannot become user " << NOBODY << " here (a user namespace without it?)";
    }
    ASSERT_EQ(status, 'c');
    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted);
    const auto endpoints = read_endpoints(accepted.get());
    ASSERT_TRUE(endpoints);
    EXPECT_EQ(user_text(user_of(*endpoints)), "uid:" + std::to_string(NOBODY));

    const char go = 'g';
    ASSERT_EQ(::write(to_child_write.get(), &go, 1), 1);
    ASSERT_EQ(::read(from_child_read.get(), &status, 1), 1);
    const auto after_close = user_of(*endpoints);
    EXPECT_FALSE(after_close) << user_text(after_close);

    to_child_write.reset();
    int exit_status = 0;
    ASSERT_EQ(::waitpid(child, &exit_status, 0), child);
    EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0);
}

}  // namespace
}  // namespace zerlo
