/*
 * Finds the Windows user at the client's end of a loopback connection by matching the accepted
 * socket's two ends, swapped, against the system's TCP table. The matching row gives a process,
 * and that process's token gives the user's SID. Ends and rows are both brought to host order and
 * packed into the same key, so they compare directly. The batch lookup indexes one table for many
 * connections, while the single lookup scans its own and also reports the process. Both give up
 * with ERROR_NOT_SUPPORTED where the system names no owners.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <sddl.h>

#include <cstddef>
#include <memory>
#include <unordered_map>

#include "service/hub/listener/peer_user.h"
#include "service/hub/platform/unique_handle.h"
#include "service/hub/platform/utf16_win.h"

namespace zerlo {
namespace {

struct LocalFreeDeleter {
    void operator()(void* memory) const noexcept { LocalFree(memory); }
};

std::uint32_t last_error() noexcept { return static_cast<std::uint32_t>(GetLastError()); }

// Whether the system names the process owning a TCP endpoint: it must name this process as the
// owner of one of its listening sockets (asked once; this process listens by the time users are
// looked up). Wine names none, and listing every connection there costs about a second with a
// thousand open: where owners are not named, connections are not listed at all.
bool owners_named() {
    DWORD size = 0;
    std::vector<std::byte> table;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD result = GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, AF_INET,
                                                 TCP_TABLE_OWNER_PID_LISTENER, 0);
        // The first call passes no buffer and only learns the size, so success counts only once
        // there is a table to read.
        if (result == NO_ERROR && !table.empty()) break;
        if (result != ERROR_INSUFFICIENT_BUFFER && result != NO_ERROR) return false;
        // Room for 16 more rows, in case sockets start listening before the next call.
        table.resize(size + 16 * sizeof(MIB_TCPROW_OWNER_PID));
        size = static_cast<DWORD>(table.size());
    }
    if (table.empty()) return false;
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
        if (rows->table[i].dwOwningPid == GetCurrentProcessId()) return true;
    }
    return false;
}

// Every IPv4 connection of the machine with its owning process. The table grows between the call
// that sizes it and the one that fills it when connections open meanwhile: a few tries.
Expected<std::vector<std::byte>, std::uint32_t> connection_table() {
    std::vector<std::byte> table;
    DWORD size = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD result = GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, AF_INET,
                                                 TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
        if (result == NO_ERROR && !table.empty()) return table;
        if (result != ERROR_INSUFFICIENT_BUFFER && result != NO_ERROR) return Unexpected{std::uint32_t{result}};
        // Slack of an eighth plus 64 rows of 24 bytes: a reported size of 8000 becomes 8000 + 1000
        // + 1536 = 10536 bytes.
        table.resize(size + size / 8 + 64 * sizeof(MIB_TCPROW_OWNER_PID));
        // The call overwrote the size with what it needed; the next one must be told what the
        // buffer really holds.
        size = static_cast<DWORD>(table.size());
    }
    return Unexpected{std::uint32_t{ERROR_INSUFFICIENT_BUFFER}};
}

// A connection's ends as a key: the client's end first (the row's local end), then ours.
struct EndsKey {
    std::uint64_t client = 0;
    std::uint64_t service = 0;
    bool operator==(const EndsKey&) const = default;
};
struct EndsHash {
    std::size_t operator()(const EndsKey& key) const noexcept {
        // Multiplying one end first makes the hash depend on the order. On loopback both ends of a
        // connection have rows, each the other's mirror, and a plain XOR would give the two the
        // same hash.
        return std::hash<std::uint64_t>{}(key.client * 0x9E3779B97F4A7C15ull ^ key.service);
    }
};

std::uint64_t end_of(std::uint32_t address, std::uint16_t port) noexcept {
    return (std::uint64_t{address} << 16) | port;
}

EndsKey key_of(const PeerEndpoints& connection) noexcept {
    return {end_of(connection.peer_address, connection.peer_port),
            end_of(connection.local_address, connection.local_port)};
}

EndsKey key_of(const MIB_TCPROW_OWNER_PID& row) noexcept {
    // Rows hold addresses and ports in network order, the port in the low 16 bits of its field,
    // hence the cast before the swap.
    return {end_of(ntohl(row.dwLocalAddr), ntohs(static_cast<u_short>(row.dwLocalPort))),
            end_of(ntohl(row.dwRemoteAddr), ntohs(static_cast<u_short>(row.dwRemotePort)))};
}

// The user of a process's token, as the SID's string form.
Expected<PeerUser, std::uint32_t> user_of_process(DWORD pid) {
    if (pid == 0) return Unexpected{std::uint32_t{ERROR_NOT_FOUND}};  // no process owns the end
    UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return Unexpected{last_error()};
    HANDLE token_handle = nullptr;
    if (!OpenProcessToken(process.get(), TOKEN_QUERY, &token_handle)) return Unexpected{last_error()};
    const UniqueHandle token(token_handle);
    DWORD size = 0;
    // Expected to fail: it is called only to learn the size, which varies with the length of the
    // SID.
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size < sizeof(TOKEN_USER)) return Unexpected{last_error()};
    std::vector<std::byte> buffer(size);
    if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return Unexpected{last_error()};
    // The SID this points to lies inside the buffer, so the buffer must outlive the conversion
    // below.
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(user->User.Sid, &text)) return Unexpected{last_error()};
    // The system allocated the text with LocalAlloc; it is freed on every return from here on,
    // after the copy to UTF-8 is made.
    const std::unique_ptr<wchar_t, LocalFreeDeleter> owned(text);
    PeerUser key = to_utf8(text);
    if (key.empty()) return Unexpected{std::uint32_t{ERROR_INVALID_SID}};
    return key;
}

}  // namespace

Expected<PeerEndpoints, std::uint32_t> read_endpoints(NativeSocket socket) noexcept {
    sockaddr_in local{};
    sockaddr_in peer{};
    int local_size = sizeof local;
    int peer_size = sizeof peer;
    const auto handle = static_cast<SOCKET>(socket);
    if (::getsockname(handle, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
        ::getpeername(handle, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
        return Unexpected{static_cast<std::uint32_t>(WSAGetLastError())};
    }
    if (local.sin_family != AF_INET || peer.sin_family != AF_INET) return Unexpected{std::uint32_t{WSAEAFNOSUPPORT}};
    // Host order, as the table keys and the printed description expect.
    return PeerEndpoints{ntohl(local.sin_addr.s_addr), ntohs(local.sin_port), ntohl(peer.sin_addr.s_addr),
                         ntohs(peer.sin_port)};
}

// One table for every connection asked about; each owning process opened once.
std::vector<Expected<PeerUser, std::uint32_t>> find_peer_users(std::span<const PeerEndpoints> connections) {
    std::vector<Expected<PeerUser, std::uint32_t>> users;
    users.reserve(connections.size());
    static const bool named = owners_named();
    auto table = named
                     ? connection_table()
                     : Expected<std::vector<std::byte>, std::uint32_t>(Unexpected{std::uint32_t{ERROR_NOT_SUPPORTED}});
    if (!table) {
        // Callers match results to connections by position, so a failure still yields one entry
        // for each.
        for (std::size_t i = 0; i < connections.size(); ++i) users.emplace_back(Unexpected{table.error()});
        return users;
    }
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table->data());
    std::unordered_map<EndsKey, DWORD, EndsHash> owners;
    owners.reserve(rows->dwNumEntries);
    // The client's row has the client as its local end, which is why its key equals the one built
    // from our peer address first. Our own row for the same connection has the reverse key and is
    // not mistaken for it.
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) owners.emplace(key_of(rows->table[i]), rows->table[i].dwOwningPid);
    std::unordered_map<DWORD, Expected<PeerUser, std::uint32_t>> by_process;
    for (const PeerEndpoints& connection : connections) {
        const auto owner = owners.find(key_of(connection));
        if (owner == owners.end()) {
            users.emplace_back(Unexpected{std::uint32_t{ERROR_NOT_FOUND}});
            continue;
        }
        auto known = by_process.find(owner->second);
        // Failures are remembered too: a process that cannot be opened is tried once per call,
        // however many connections it owns.
        if (known == by_process.end()) known = by_process.emplace(owner->second, user_of_process(owner->second)).first;
        users.push_back(known->second);
    }
    return users;
}

Expected<PeerOwner, std::uint32_t> find_peer_owner(const PeerEndpoints& connection) {
    static const bool named = owners_named();
    if (!named) return Unexpected{std::uint32_t{ERROR_NOT_SUPPORTED}};
    const auto table = connection_table();
    if (!table) return Unexpected{table.error()};
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table->data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
        // A single connection does not repay building an index, so the rows are scanned until one
        // matches.
        if (!(key_of(rows->table[i]) == key_of(connection))) continue;
        const DWORD pid = rows->table[i].dwOwningPid;
        auto user = user_of_process(pid);
        // Without a user the process number is dropped as well, and the caller sees only the
        // error.
        if (!user) return Unexpected{user.error()};
        return PeerOwner{static_cast<std::uint32_t>(pid), std::move(*user)};
    }
    return Unexpected{std::uint32_t{ERROR_NOT_FOUND}};
}

PeerUserLookup peer_user_lookup() { return {find_peer_users, true}; }

}  // namespace zerlo
