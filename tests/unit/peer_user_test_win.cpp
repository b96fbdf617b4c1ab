// The user behind a loopback connection, as Windows tells it: the process owning the client's
// TCP endpoint, and the user of its token.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "service/hub/listener/peer_user.h"
#include "service/hub/platform/unique_handle.h"
#include "service/hub/platform/utf16_win.h"

namespace zerlo {
namespace {

struct LocalFreeDeleter {
    void operator()(void* memory) const noexcept { LocalFree(memory); }
};

// This process's user, as the lookup names it.
std::string own_user() {
    HANDLE token_handle = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token_handle)) return "";
    const UniqueHandle token(token_handle);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<std::byte> buffer(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return "";
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid, &text)) return "";
    const std::unique_ptr<wchar_t, LocalFreeDeleter> owned(text);
    return to_utf8(text);
}

// Wine's connection table names no owning process (its process id is 0 in every row): the lookup
// then lists no connection and every user stays unknown.
bool running_under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

std::string user_text(const Expected<PeerUser, std::uint32_t>& found) {
    return found ? *found : "error " + std::to_string(found.error());
}

// Under Wine the client's user stays unknown, never some other user: eviction then falls back to
// the order by activity.
TEST(PeerUserWin, AClientOfThisProcessIsThisUserAndAnEndWithNoConnectionIsNobodys) {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    const UniqueSocket listener(static_cast<NativeSocket>(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    const auto listening = static_cast<SOCKET>(listener.get());
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listening, 4), 0);
    ASSERT_EQ(::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const UniqueSocket client(static_cast<NativeSocket>(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)));
    ASSERT_EQ(::connect(static_cast<SOCKET>(client.get()), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const UniqueSocket accepted(static_cast<NativeSocket>(::accept(listening, nullptr, nullptr)));
    ASSERT_TRUE(accepted.valid());

    const auto endpoints = read_endpoints(accepted.get());
    ASSERT_TRUE(endpoints);
    EXPECT_EQ(endpoints->local_address, INADDR_LOOPBACK);
    EXPECT_EQ(endpoints->local_port, ntohs(address.sin_port));
    PeerEndpoints no_client = *endpoints;
    no_client.peer_port = endpoints->local_port;  // no connection has it at its client's end
    const std::vector<PeerEndpoints> asked = {*endpoints, no_client};
    const auto found = find_peer_users(asked);
    ASSERT_EQ(found.size(), asked.size());
    const std::string me = own_user();
    ASSERT_FALSE(me.empty());
    if (running_under_wine()) {
        EXPECT_EQ(user_text(found[0]), "error " + std::to_string(ERROR_NOT_SUPPORTED));
    } else {
        EXPECT_EQ(user_text(found[0]), me);
    }
    EXPECT_FALSE(found[1]) << user_text(found[1]);
}

}  // namespace
}  // namespace zerlo
