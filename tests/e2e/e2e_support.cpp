/*
 * Runs the service under test and talks to it over loopback, through libcurl or plain sockets.
 * isolate_network has to come before port_taken_before_start and start_service, because it sets
 * private_network and the spawned service inherits the namespace. start_service leaves the child's
 * pid in service_pid, which wait_until_accepting watches for an early exit and stop_service
 * clears. perform gathers one libcurl reply through the two collect callbacks, while RawConnection
 * returns raw bytes that parse_replies splits.
 */
#include "e2e_support.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace e2e {
namespace {

// Whoever reaps the child sets this back to -1, so that stop_service does not signal a pid the
// system may have given to another process.
pid_t service_pid = -1;
bool private_network = false;  // isolate_network made a namespace of its own

// ASCII only and independent of the locale; bytes outside A to Z stay as they are.
std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    // libcurl hands header lines over with their CR LF, so line ends are cut here too: "
    // text/plain\r\n" becomes "text/plain".
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

// receive_buffer > 0: set before connecting, so the window is small from the start.
int connect_loopback(int receive_buffer = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(PORT);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // The port lies in the ephemeral range: with nothing listening, a connect can be given 47890
    // as its own port and meet itself (TCP simultaneous open). That is no service.
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // Both ports are in network byte order, so they compare directly.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_port == address.sin_port) {
        ::close(fd);
        return -1;
    }
    // Small sends go out as they are: split deliveries stay split.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Whether a socket of this network namespace listens on 127.0.0.1:47890, from the kernel's table
// (no connection is made); nullopt when the table cannot be read.
std::optional<bool> listening() {
    std::FILE* table = std::fopen("/proc/net/tcp", "r");
    if (table == nullptr) return std::nullopt;
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", static_cast<unsigned>(PORT));
    char line[512];
    bool found = false;
    // The table's heading holds no colon, so sscanf matches nothing there and the loop moves on to
    // the sockets.
    while (!found && std::fgets(line, sizeof line, table) != nullptr) {
        char local[64];
        char remote[64];
        char state[8];
        // "  sl  local_address rem_address   st ...": state 0A is LISTEN.
        if (std::sscanf(line, " %*[^:]: %63s %63s %7s", local, remote, state) == 3) {
            found = std::string_view(local) == wanted && std::string_view(state) == "0A";
        }
    }
    std::fclose(table);
    return found;
}

// Connects only once the service listens: before that, a connect to 127.0.0.1:47890 may be given
// 47890 itself as its own port (it lies in the ephemeral range) and, while it lasts, make the
// service's bind fail with "Address already in use".
bool wait_until_accepting(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // WNOHANG makes this a poll: a child that exits early ends the wait instead of using up
        // the limit. The call also reaps it, so its pid is forgotten.
        if (service_pid > 0 && ::waitpid(service_pid, nullptr, WNOHANG) == service_pid) {
            service_pid = -1;
            return false;  // the service ended; its standard error says why
        }
        // An unreadable table counts as listening, so the wait falls back to trying connections.
        if (listening().value_or(true)) {
            int fd = connect_loopback();
            if (fd >= 0) {
                ::close(fd);
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void bring_loopback_up() {
    // The socket only gives the interface ioctls something to work on; no datagram is sent.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    ifreq request{};
    // The request is zeroed and its last name byte is left alone, so the name stays
    // NUL-terminated.
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        ::ioctl(fd, SIOCSIFFLAGS, &request);
    }
    ::close(fd);
}

// libcurl may deliver one body in many pieces, hence the append. Returning a different size than
// it passed would abort the transfer.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<Response*>(user)->body.append(data, size * count);
    return size * count;
}

std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& response = *static_cast<Response*>(user);
    std::string_view line(data, size * count);
    // A new status line (after 100 Continue) starts the headers afresh.
    if (line.rfind("HTTP/", 0) == 0) response.headers.clear();
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        response.headers.emplace(lower(std::string(line.substr(0, colon))), trim(line.substr(colon + 1)));
    }
    return size * count;
}

}  // namespace

bool external_service() {
    const char* value = std::getenv("ZERLO_E2E_EXTERNAL");
    return value != nullptr && std::string_view(value) == "1";
}

void isolate_network() {
    if (external_service()) return;
    const char* shared = std::getenv("ZERLO_E2E_SHARED_NETWORK");
    if (shared != nullptr && std::string_view(shared) == "1") return;
    // The new user namespace gives an unprivileged process the rights to create a network
    // namespace and configure it. CLONE_NEWUSER fails in a process with several threads. When the
    // call is refused, the tests stay in the shared network and port_taken_before_start has to
    // check the port.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
        bring_loopback_up();
        private_network = true;
    }
}

bool port_taken_before_start() {
    // An external service is meant to hold the port, and in a fresh namespace nothing listens yet.
    if (external_service() || private_network) return false;
    if (const auto listener = listening()) return *listener;
    // A trial connection is made only when the kernel's table cannot be read.
    const int fd = connect_loopback();
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

void start_service() {
    if (external_service()) {
        // service_pid stays -1 on this path, so the wait watches no child and stop_service leaves
        // the external service running.
        if (!wait_until_accepting(std::chrono::seconds(30))) throw std::runtime_error("no service on 127.0.0.1:47890");
        return;
    }
    char* argv[] = {const_cast<char*>(SERVICE_PATH), nullptr};
    if (::posix_spawn(&service_pid, SERVICE_PATH, nullptr, nullptr, argv, environ) != 0) {
        throw std::runtime_error("cannot start " SERVICE_PATH);
    }
    // After a time-out the child's pid is still in service_pid, so stop_service can end it.
    if (!wait_until_accepting(std::chrono::seconds(10))) throw std::runtime_error("the service does not accept");
}

void stop_service() {
    if (service_pid <= 0) return;
    ::kill(service_pid, SIGTERM);
    // The wait has no deadline: when this returns, the child has ended and is not left as a
    // zombie.
    int status = 0;
    ::waitpid(service_pid, &status, 0);
    service_pid = -1;
}

std::string sample_child_path() {
    // A variable that is set but empty counts as unset and gives the built-in path.
    const char* path = std::getenv("ZERLO_E2E_SAMPLE_CHILD");
    if (path != nullptr && *path != '\0') return path;
    return SAMPLE_CHILD_PATH;
}

// The name must be given in lower case, as collect_header stores it. A missing field gives
// nullopt, while a present but empty one gives an empty string.
std::optional<std::string> Response::header(const std::string& name) const {
    auto found = headers.find(name);
    if (found == headers.end()) return std::nullopt;
    return found->second;
}

// Each call uses a handle of its own, so no connection or option carries over to the next. A
// failed transfer is told in response.error, not thrown, and what arrived before the failure stays
// in the response.
Response perform(const Request& request) {
    Response response;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        response.error = "curl_easy_init failed";
        return response;
    }
    const std::string url = "http://127.0.0.1:47890" + request.target;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Keeps sequences such as /../ in the target, which libcurl would otherwise resolve before
    // sending.
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    // The asterisk rules out any proxy named in the environment.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    // Prior knowledge means HTTP/2 from the first byte, with no upgrade from HTTP/1.1.
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                     request.http2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
    // HEAD needs NOBODY: with a custom method name alone, libcurl would wait for a body that does
    // not come.
    if (request.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body) {
        // libcurl does not copy these bytes; they belong to request, which outlives the transfer.
        // The explicit size lets a body contain NUL bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    }
    if (request.expect_timeout_ms > 0) curl_easy_setopt(curl, CURLOPT_EXPECT_100_TIMEOUT_MS, request.expect_timeout_ms);
    curl_slist* headers = nullptr;
    // No implicit form content type: a body goes out with the content type the test names.
    bool names_type = false;
    for (const std::string& header : request.headers) {
        if (lower(header).rfind("content-type:", 0) == 0) names_type = true;
        headers = curl_slist_append(headers, header.c_str());
    }
    if (!names_type) headers = curl_slist_append(headers, "Content-Type:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
    const CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK) response.error = curl_easy_strerror(code);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &response.http_version);
    // libcurl keeps only a pointer to the list, so it is freed after the transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return response;
}

// A failed connect does not throw; it leaves fd_ at -1, which connected() reports.
RawConnection::RawConnection(int receive_buffer) : fd_(connect_loopback(receive_buffer)) {}

RawConnection::~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
}

void RawConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take only part of the bytes, so the loop offers the rest again. MSG_NOSIGNAL
        // turns a closed peer into an error return instead of a SIGPIPE that would end the test
        // process.
        ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

namespace {

// One read with a deadline: >0 bytes, 0 at EOF, -1 on error or time-out.
ssize_t read_some(int fd, char* buffer, std::size_t size, std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A passed deadline must be caught here, since a negative timeout makes poll wait without
    // limit. Less than one millisecond left rounds down to 0 and counts as passed.
    if (left.count() <= 0) return -1;
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return -1;
    return ::recv(fd, buffer, size, 0);
}

}  // namespace

std::string RawConnection::read_until_close(std::chrono::milliseconds limit) {
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    for (;;) {
        ssize_t got = read_some(fd_, buffer, sizeof buffer, deadline);
        // A time-out or an error ends the loop just as EOF does, and the caller gets what had
        // arrived.
        if (got <= 0) break;
        received.append(buffer, static_cast<std::size_t>(got));
    }
    return received;
}

std::string RawConnection::read_replies(std::size_t count, std::chrono::milliseconds limit) {
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    // All bytes so far are parsed again after each read, so a reply split at any point is counted
    // once it is whole. Bytes beyond the last wanted reply are returned too if the same read
    // brought them.
    while (parse_replies(received).size() < count) {
        ssize_t got = read_some(fd_, buffer, sizeof buffer, deadline);
        if (got <= 0) break;
        received.append(buffer, static_cast<std::size_t>(got));
    }
    return received;
}

bool RawConnection::closed_by_peer(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    for (;;) {
        // read_some does not fit here, because its -1 stands for both a time-out and a reset: a
        // time-out must give false, a reset true.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
        ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got <= 0) return true;
    }
}

void RawConnection::reset() {
    // Lingering for zero seconds makes close discard unsent data and send RST instead of FIN.
    linger option{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    ::close(fd_);
    // Keeps the destructor from closing the number again, when it may already belong to another
    // descriptor.
    fd_ = -1;
}

// Only the sending side ends; replies can still be read.
void RawConnection::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

bool ipv6_loopback_refused() {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(PORT);
    address.sin6_addr = in6addr_loopback;
    // Any connect failure counts, not just ECONNREFUSED.
    const bool refused = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0;
    ::close(fd);
    return refused;
}

std::vector<RawReply> parse_replies(std::string_view bytes) {
    std::vector<RawReply> replies;
    for (;;) {
        const std::size_t head_end = bytes.find("\r\n\r\n");
        if (head_end == std::string_view::npos) break;
        RawReply reply;
        std::string_view head = bytes.substr(0, head_end);
        std::size_t line_end = head.find("\r\n");
        // In a head without header fields line_end is npos: substr takes the whole head and the
        // loop below is skipped.
        reply.status_line = std::string(head.substr(0, line_end));
        std::size_t length = 0;
        while (line_end != std::string_view::npos) {
            head.remove_prefix(line_end + 2);
            line_end = head.find("\r\n");
            std::string_view line = head.substr(0, line_end);
            std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            std::string name = lower(std::string(line.substr(0, colon)));
            std::string value = trim(line.substr(colon + 1));
            if (name == "content-length") length = std::stoul(value);
            reply.headers.emplace(std::move(name), std::move(value));
        }
        // A reply such as 100 Continue has no body, yet it is returned as an entry of its own and
        // counts towards read_replies' total.
        const bool informational = reply.status_line.rfind("HTTP/1.1 1", 0) == 0;
        if (informational) length = 0;
        // With "HTTP/1.1 200 OK", "Content-Length: 2" and the body "hi", head_end is 15 + 2 + 17 =
        // 34, so the reply is complete at 34 + 4 + 2 = 40 bytes. With 39 it is left out.
        if (bytes.size() < head_end + 4 + length) break;
        reply.body = std::string(bytes.substr(head_end + 4, length));
        bytes.remove_prefix(head_end + 4 + length);
        replies.push_back(std::move(reply));
    }
    return replies;
}

int run_second_instance(std::string& standard_error) {
    // mkstemp writes the final name into this array, which unlink uses later.
    char path[] = "/tmp/zerlo-e2e-stderr-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A file, unlike a pipe, cannot fill up and block the child while waitpid runs before any
    // reading. The child's descriptor shares its offset with fd, hence the seek back to 0 before
    // the read.
    posix_spawn_file_actions_adddup2(&actions, fd, 2);
    char* argv[] = {const_cast<char*>(SERVICE_PATH), nullptr};
    pid_t pid = -1;
    int status = -1;
    if (::posix_spawn(&pid, SERVICE_PATH, &actions, nullptr, argv, environ) == 0) {
        ::waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::lseek(fd, 0, SEEK_SET);
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) standard_error.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    ::unlink(path);
    // pid is still -1 when the spawn failed, and a child ended by a signal has no exit status to
    // return.
    if (pid < 0 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace e2e
