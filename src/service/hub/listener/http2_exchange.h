#pragma once
// The HTTP/2 protocol of one connection, apart from any socket: bytes in, frames out. Every
// stream is a request; its blocking work goes to the owner, whose reply comes back later.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "service/hub/runtime/cancellation.h"
#include "service/hub/routes/route_table.h"
#include "service/hub/listener/header_list_budget.h"
#include "service/hub/listener/stream_history.h"

struct nghttp2_session;

namespace zerlo {

struct Http2Stream {
    std::int32_t id = 0;
    std::string method;
    std::string path;
    std::optional<std::string> content_type;
    std::optional<std::uint64_t> content_length;
    BrowserGuard guard;
    bool head_only = false;
    bool routed = false;
    bool collecting = false;  // the start body is being read
    bool dispatched = false;  // its route work went to the owner
    std::size_t held = 0;     // body bytes counted in the connection's held bytes
    bool replied = false;
    bool closed = false;
    // Set when the stream or the connection closes: nobody can receive the reply any more.
    std::shared_ptr<Cancellation> cancellation = std::make_shared<Cancellation>();
    RouteDecision route;
    std::string body;
    Reply reply;
    std::size_t sent = 0;  // reply body bytes handed to the session
};

class Http2Exchange {
public:
    // Receives a stream whose route must run off the session: stop, logs, or start with its body.
    using Dispatch = std::function<void(std::shared_ptr<Http2Stream>)>;

    explicit Http2Exchange(Dispatch dispatch);
    ~Http2Exchange();
    Http2Exchange(const Http2Exchange&) = delete;
    Http2Exchange& operator=(const Http2Exchange&) = delete;

    // Creates the session and queues its SETTINGS; false when that fails.
    bool open();
    // Bytes from the client, the preface first.
    void receive(const std::uint8_t* data, std::size_t size);
    // Appends what the session has to send, about `batch` bytes at most.
    void send(std::string& out, std::size_t batch);
    // The reply of a dispatched stream.
    void complete(Http2Stream& stream, Reply reply);
    // The connection is gone: work still running for its streams may stop.
    void cancel_streams() noexcept;

    // A fatal fault: send what is queued (the GOAWAY), then close.
    bool terminating() const noexcept { return terminating_; }
    bool wants_read() const;
    // The client's first SETTINGS frame has arrived.
    bool settings_received() const noexcept { return settings_received_; }
    // Nothing more to read or send, and no dispatched work outstanding.
    bool finished() const;

private:
    void check_frame();
    void request_head(Http2Stream& stream);
    void request_end(Http2Stream& stream);
    void body_chunk(Http2Stream& stream, std::string_view chunk);
    void release_body(Http2Stream& stream);
    void run_handler(Http2Stream& stream);
    void submit(Http2Stream& stream, Reply reply);

    struct Callbacks;
    friend struct Callbacks;

    Dispatch dispatch_;
    nghttp2_session* h2_ = nullptr;
    bool terminating_ = false;
    std::size_t pending_handlers_ = 0;
    std::size_t held_ = 0;  // start body bytes held by all streams
    bool settings_received_ = false;
    std::unordered_map<std::int32_t, std::shared_ptr<Http2Stream>> streams_;
    // The frame being received: the preface comes first, then frames.
    std::size_t frame_left_;
    unsigned char header_[9] = {};
    std::size_t header_size_ = 0;
    StreamHistory history_;
    HeaderListBudget header_budget_;
};

}  // namespace zerlo
