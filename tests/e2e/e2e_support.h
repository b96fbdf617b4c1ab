#pragma once
// Helpers of the end-to-end tests: the service under test, libcurl requests and raw sockets.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

inline constexpr std::string_view HOST = "127.0.0.1";
inline constexpr int PORT = 47890;

// ZERLO_E2E_EXTERNAL=1: the service is already running (maybe a Windows build under Wine).
bool external_service();

// Moves the process into a private network namespace with its own loopback, when allowed and
// the service is started by the tests. Call before any thread starts.
void isolate_network();

// The tests would start the service, but something already listens on its port (no network
// namespace of their own could be made): they are skipped.
bool port_taken_before_start();

// Starts the native service (unless external) and waits until it accepts connections.
void start_service();
void stop_service();

// The sample child's path as the service sees it.
std::string sample_child_path();

struct Response {
    long status = 0;
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;
    long http_version = 0;  // CURL_HTTP_VERSION_*
    std::string error;      // libcurl's error text when the transfer failed

    std::optional<std::string> header(const std::string& name) const;
    std::size_t count(const std::string& name) const { return headers.count(name); }
};

struct Request {
    std::string method = "GET";
    std::string target = "/ping";
    std::vector<std::string> headers;  // "Name: value"; "Name:" removes a default
    std::optional<std::string> body;
    bool http2 = false;
    long expect_timeout_ms = 0;  // > 0: how long libcurl waits for 100 Continue
};

Response perform(const Request& request);

// A blocking TCP client on 127.0.0.1:47890.
class RawConnection {
public:
    // receive_buffer > 0: a small receive window, so that replies must wait for the client's reads.
    explicit RawConnection(int receive_buffer = 0);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    void send(std::string_view bytes);
    // Everything until the peer closes (or `limit` passes).
    std::string read_until_close(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Reads until `count` complete HTTP/1 replies (with content-length) have arrived.
    std::string read_replies(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Whether the peer has closed (EOF or reset) within `limit`, after discarding what it sent.
    bool closed_by_peer(std::chrono::milliseconds limit = std::chrono::seconds(10));
    void reset();          // abortive close (RST)
    void shutdown_send();  // half-close: the peer reads the end of the stream

private:
    int fd_ = -1;
};

// Connecting to the IPv6 loopback on the port: true when refused (or no IPv6 at all).
bool ipv6_loopback_refused();

// Splits HTTP/1 replies: status line + headers + body for each complete reply in `bytes`.
struct RawReply {
    std::string status_line;
    std::multimap<std::string, std::string> headers;
    std::string body;
};
std::vector<RawReply> parse_replies(std::string_view bytes);

// Runs the native service executable once more (with the port already taken), capturing its
// standard error; returns the exit status (or -1).
int run_second_instance(std::string& standard_error);

}  // namespace e2e
