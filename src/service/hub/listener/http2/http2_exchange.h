#pragma once
// The HTTP/2 protocol of one connection, apart from any socket: bytes in, frames out. Every
// stream is a request; its blocking work goes to the owner, whose reply comes back later.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "service/hub/runtime/cancellation.h"
#include "service/hub/listener/connection/memory_budget.h"
#include "service/hub/routes/route_table.h"
#include "service/hub/listener/http2/header_block_scan.h"
#include "service/hub/listener/http2/header_list_budget.h"
#include "service/hub/listener/http2/stream_history.h"
#include "service/hub/limits.h"

struct nghttp2_session;

namespace zerlo {

// Where a stream is, from the server's side. Only `headers`, `body` and `answered` wait on the
// client's request.
enum class StreamState : std::uint8_t {
    headers,   // its header block is being received
    body,      // its start body is being received
    working,   // its route work went to the owner
    waiting,   // its logs reply waits for room in the budget
    replied,   // its reply (or a reset) has been submitted
    answered,  // its reply went out whole while the client has not ended the request
    closed,    // the library has closed it
};

struct Http2Stream {
    std::int32_t id = 0;
    StreamState state = StreamState::headers;
    std::string method;
    std::string path;
    std::optional<std::string> content_type;
    std::optional<std::uint64_t> content_length;
    BrowserGuard guard;
    bool head_only = false;
    std::size_t held = 0;      // body bytes counted in the connection's held bytes
    std::size_t expected = 0;  // body bytes reserved for in the budget (its length or the limit)
    // Set when the stream or the connection closes: nobody can receive the reply any more.
    std::shared_ptr<Cancellation> cancellation = std::make_shared<Cancellation>();
    RouteDecision route;
    std::string body;
    Reply reply;
    std::size_t sent = 0;  // reply body bytes handed to the session
    // The client must have sent its header block by then, and once that is in, the rest.
    std::chrono::steady_clock::time_point due = std::chrono::steady_clock::now() + HEAD_TIMEOUT;

    // Whether the server still waits for the client to send more of the request.
    bool receiving() const noexcept {
        return state == StreamState::headers || state == StreamState::body || state == StreamState::answered;
    }
};

class Http2Exchange {
public:
    // Receives a stream whose route must run off the session: stop, logs, or start with its body.
    using Dispatch = std::function<void(std::shared_ptr<Http2Stream>)>;

    // Logs with its text counted in a budget (RouteRunner::logs); without it, logs is dispatched.
    using LogsSource = std::optional<Reply> (*)(std::size_t& wanted);

    explicit Http2Exchange(Dispatch dispatch, MemoryBudget& budget = client_memory(), LogsSource logs = nullptr);
    ~Http2Exchange();
    Http2Exchange(const Http2Exchange&) = delete;
    Http2Exchange& operator=(const Http2Exchange&) = delete;

    // Creates the session and queues its SETTINGS; false when that fails.
    bool open();
    // Bytes from the client, the preface first.
    void receive(const std::uint8_t* data, std::size_t size);
    // Appends what the session has to send, about `batch` bytes at most.
    void send(std::string& out, std::size_t batch);
    // The outcome of a dispatched stream: its reply, or none when its client has gone.
    void complete(Http2Stream& stream, std::optional<Reply> reply);
    // Streams still being received at `now` past their deadline: a late start body gets the
    // route's read error, the stream alone ends; a header block left unfinished ends the
    // connection (nothing else can arrive on it meanwhile).
    void expire_streams(std::chrono::steady_clock::time_point now);
    // Closes the connection gracefully: GOAWAY (NO_ERROR, the last stream processed), then close.
    void go_away();
    // A fault that ends the connection: nothing more is read; streams whose request is not all
    // in are reset (REFUSED_STREAM: not processed), those being worked on keep their replies, and
    // GOAWAY with `code` names the last stream the client opened, so that every stream up to it
    // is answered or reset. The connection closes once those replies are out (finished()).
    void fail(std::uint32_t code);
    // fail() has been called.
    bool ending() const noexcept { return ending_; }
    // The connection is gone: work still running for its streams may stop.
    void cancel_streams() noexcept;

    // A fatal fault of the library's: send what is queued (the GOAWAY), then close.
    bool terminating() const noexcept { return terminating_; }
    // The connection was ended for resetting too many streams whose work had been handed out.
    bool reset_too_much() const noexcept { return work_resets_ > H2_WORK_RESETS; }
    bool wants_read() const;
    // The client's first SETTINGS frame has arrived.
    bool settings_received() const noexcept { return settings_received_; }
    // Nothing more to read or send, and no dispatched work outstanding.
    bool finished() const;
    // The earliest time by which a stream still being received must be complete, if any.
    std::optional<std::chrono::steady_clock::time_point> receive_deadline() const;
    bool handlers_running() const noexcept { return pending_handlers_ > 0; }
    // No stream open: what the connection still sends (acknowledgements, GOAWAY) is no reply.
    bool idle() const noexcept;
    // The client has opened a stream on the connection.
    bool any_stream_opened() const noexcept { return history_.highest() > 0; }
    // A reply has been submitted and has not gone out whole.
    bool replies_unsent() const noexcept;
    // Reply frames (DATA, or a reply's last HEADERS) handed out by send() so far: a reply that moves.
    std::uint64_t reply_frames() const noexcept { return reply_frames_; }

    // The budget has no room for the start bodies the streams are sending: read nothing more
    // until it has (what arrived meanwhile is kept: at most one read).
    bool reading_paused() const noexcept { return body_memory_.bytes() < expected_; }
    // What the exchange waits for: room for the bodies, or for a logs text that deferred streams
    // wait for. The owner calls memory_ready() once the budget has room (MemoryBudget::when_room).
    std::optional<MemoryNeed> memory_need() const noexcept;
    void memory_ready();

private:
    void check_frame();
    void request_head(Http2Stream& stream);
    void request_end(Http2Stream& stream);
    void body_chunk(Http2Stream& stream, std::string_view chunk);
    void release_body(Http2Stream& stream);
    void refuse_stream(Http2Stream& stream);
    void run_handler(Http2Stream& stream);
    void submit(Http2Stream& stream, Reply reply);
    bool answer_logs(Http2Stream& stream);
    void terminate(std::uint32_t code);
    std::int32_t last_answered() const;
    void reset_by_client(Http2Stream& stream);

    struct Callbacks;
    friend struct Callbacks;

    Dispatch dispatch_;
    nghttp2_session* h2_ = nullptr;
    bool terminating_ = false;
    bool ending_ = false;
    std::int32_t last_opened_ = 0;  // the last stream whose header block began
    std::size_t header_block_ = 0;  // bytes of the header block being received, frame headers too
    std::size_t pending_handlers_ = 0;
    std::size_t held_ = 0;  // start body bytes held by all streams
    LogsSource logs_;
    MemoryReservation body_memory_;                       // for the bodies the streams expect
    std::size_t expected_ = 0;                            // their sum
    std::vector<std::shared_ptr<Http2Stream>> deferred_;  // logs streams waiting for room
    std::size_t logs_wanted_ = 0;
    bool settings_received_ = false;
    std::uint64_t reply_frames_ = 0;
    unsigned work_resets_ = 0;  // streams reset by the client after their work was handed out
    std::unordered_map<std::int32_t, std::shared_ptr<Http2Stream>> streams_;
    // The frame being received: the preface comes first, then frames.
    std::size_t frame_left_;
    unsigned char header_[9] = {};
    std::size_t header_size_ = 0;
    StreamHistory history_;
    HeaderListBudget header_budget_;
    HeaderBlockScan block_scan_;
};

}  // namespace zerlo
