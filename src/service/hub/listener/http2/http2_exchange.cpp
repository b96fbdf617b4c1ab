#include "service/hub/listener/http2/http2_exchange.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string>
#include <utility>

#include "service/hub/listener/connection/route_work.h"
#include "service/hub/listener/http2/http2_callbacks.h"
#include "service/hub/routes/http_date.h"
#include "service/hub/limits.h"

namespace zerlo {
namespace {

constexpr std::size_t FRAME_HEADER_SIZE = 9;
constexpr std::uint8_t DATA_FRAME = 0x0;
constexpr std::uint8_t HEADERS_FRAME = 0x1;
constexpr std::uint8_t CONTINUATION_FRAME = 0x9;

}  // namespace

Http2Exchange::Http2Exchange(Dispatch dispatch, MemoryBudget& budget, LogsSource logs)
    : dispatch_(std::move(dispatch)), logs_(logs), body_memory_(budget), frame_left_(NGHTTP2_CLIENT_MAGIC_LEN) {}

Http2Exchange::~Http2Exchange() {
    if (h2_ != nullptr) nghttp2_session_del(h2_);
}

bool Http2Exchange::open() {
    const Http2SessionSetup& setup = Callbacks::session_setup();
    if (!setup.callbacks || !setup.option) return false;
    if (nghttp2_session_server_new2(&h2_, setup.callbacks.get(), this, setup.option.get()) != 0) {
        h2_ = nullptr;
        return false;
    }
    const std::array<nghttp2_settings_entry, 4> settings{{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, H2_MAX_CONCURRENT_STREAMS},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, H2_WINDOW_SIZE},
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, H2_MAX_FRAME_SIZE},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, H2_MAX_HEADER_LIST_SIZE},
    }};
    if (nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0) return false;
    return nghttp2_session_set_local_window_size(h2_, NGHTTP2_FLAG_NONE, 0, H2_WINDOW_SIZE) == 0;
}

// Feeds the bytes to the session frame by frame: each frame's header is looked at first, while
// the session's state still reflects every frame before it.
void Http2Exchange::receive(const std::uint8_t* data, std::size_t size) {
    while (size > 0 && !terminating_ && !ending_) {
        std::size_t piece = 0;
        if (frame_left_ > 0) {
            piece = std::min(frame_left_, size);
            frame_left_ -= piece;
            if (!block_scan_.feed(data, piece)) {
                // A name or value the decoder cannot take: its table can no longer follow the
                // client's.
                fail(NGHTTP2_COMPRESSION_ERROR);
                break;
            }
        } else {
            piece = std::min(FRAME_HEADER_SIZE - header_size_, size);
            std::memcpy(header_ + header_size_, data, piece);
            header_size_ += piece;
            if (header_size_ == FRAME_HEADER_SIZE) {
                header_size_ = 0;
                frame_left_ = (std::size_t{header_[0]} << 16) | (std::size_t{header_[1]} << 8) | header_[2];
                block_scan_.frame_begins(header_[3], header_[4], frame_left_);
                check_frame();
                if (terminating_ || ending_) break;
            }
        }
        const auto used = nghttp2_session_mem_recv(h2_, data, piece);
        if (used < 0) {
            // A flood or a fault the library cannot go on from: say GOAWAY if the session has
            // not, then hang up.
            terminate(used == NGHTTP2_ERR_FLOODED ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR);
        }
        data += piece;
        size -= piece;
    }
}

// DATA and HEADERS on a client stream that is no longer open. The session forgets closed
// streams, so it would ignore such frames; the stream's history says how to refuse them.
// A header block is bounded by its bytes, not by its number of frames (H2_HEADER_BLOCK_LIMIT).
void Http2Exchange::check_frame() {
    const std::uint8_t type = header_[3];
    const std::int32_t id =
        static_cast<std::int32_t>((std::uint32_t{header_[5]} & 0x7F) << 24 | std::uint32_t{header_[6]} << 16 |
                                  std::uint32_t{header_[7]} << 8 | header_[8]);
    if (type == HEADERS_FRAME || type == CONTINUATION_FRAME) {
        if (type == HEADERS_FRAME) header_block_ = 0;
        header_block_ += FRAME_HEADER_SIZE + frame_left_;
        if (header_block_ > H2_HEADER_BLOCK_LIMIT) {
            fail(NGHTTP2_ENHANCE_YOUR_CALM);
            return;
        }
    }
    if ((type != DATA_FRAME && type != HEADERS_FRAME) || id % 2 == 0) return;
    if (id > history_.highest()) {
        if (type == HEADERS_FRAME) history_.opened(id);
        return;  // idle streams are the session's to judge
    }
    if (nghttp2_session_get_stream_user_data(h2_, id) != nullptr) return;  // open or half-closed
    const std::optional<StreamEnd> end = history_.end_of(id);
    if (end == StreamEnd::reset_by_server) return;  // frames in flight: ignored
    if (end == StreamEnd::reset_by_client) {
        nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, id, NGHTTP2_STREAM_CLOSED);
        return;
    }
    // Never opened (a smaller id than one already used) or over: the connection ends.
    const bool never_opened = !end && history_.skipped(id);
    fail(never_opened ? NGHTTP2_PROTOCOL_ERROR : NGHTTP2_STREAM_CLOSED);
}

void Http2Exchange::request_head(Http2Stream& stream) {
    stream.state = StreamState::working;  // until the route says otherwise
    stream.due = std::chrono::steady_clock::now() + BODY_TIMEOUT;
    stream.head_only = stream.method == "HEAD";
    const RequestHead head{stream.method, stream.path, stream.content_type, stream.guard.refused};
    stream.route = route_request_head(head);
    switch (stream.route.action) {
        case RouteAction::reply: submit(stream, std::move(stream.route.reply)); return;
        case RouteAction::logs:
            if (logs_ != nullptr) {
                if (!answer_logs(stream)) {
                    stream.state = StreamState::waiting;
                    deferred_.push_back(streams_.at(stream.id));
                }
                return;
            }
            run_handler(stream);
            return;
        case RouteAction::stop: run_handler(stream); return;
        case RouteAction::start:
            if (stream.content_length.value_or(0) > START_BODY_LIMIT) {
                submit(stream, body_too_large_reply());
                return;
            }
            stream.state = StreamState::body;
            return;
    }
}

void Http2Exchange::request_end(Http2Stream& stream) {
    if (stream.state == StreamState::body) run_handler(stream);
}

// Start bodies are held until their work is done. What one connection holds at once is bounded:
// a stream whose body would go over the bound is refused (the client may send it again later).
void Http2Exchange::body_chunk(Http2Stream& stream, std::string_view chunk) {
    if (stream.state != StreamState::body) return;
    if (chunk.size() > START_BODY_LIMIT - stream.body.size()) {
        release_body(stream);
        submit(stream, body_too_large_reply());
        return;
    }
    if (chunk.size() > H2_HELD_BODY_LIMIT - held_) {
        refuse_stream(stream);
        return;
    }
    // The first bytes of a body count all of it (its length, or the limit) in the budget. When that
    // does not fit, a connection that holds no other body is not read until it does; one that
    // does has the stream refused (the client may send it again), so that no connection waits
    // for room while it holds some.
    if (stream.expected == 0) {
        const auto expected = static_cast<std::size_t>(stream.content_length.value_or(START_BODY_LIMIT));
        if (!body_memory_.resize(expected_ + expected) && expected_ > 0) {
            refuse_stream(stream);
            return;
        }
        stream.expected = expected;
        expected_ += expected;
        stream.body.reserve(expected);
    }
    stream.body.append(chunk);
    stream.held += chunk.size();
    held_ += chunk.size();
}

// A stream the client resets once its work was handed out (or a logs text waits for room for it)
// cost the service that work: past H2_WORK_RESETS such streams the connection ends.
void Http2Exchange::reset_by_client(Http2Stream& stream) {
    if (stream.state != StreamState::working && stream.state != StreamState::waiting) return;
    if (++work_resets_ <= H2_WORK_RESETS || terminating_) return;
    terminate(NGHTTP2_ENHANCE_YOUR_CALM);
}

void Http2Exchange::refuse_stream(Http2Stream& stream) {
    release_body(stream);
    stream.state = StreamState::replied;  // nothing else goes out on it
    nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_REFUSED_STREAM);
}

void Http2Exchange::release_body(Http2Stream& stream) {
    held_ -= stream.held;
    stream.held = 0;
    std::string().swap(stream.body);
    expected_ -= stream.expected;
    stream.expected = 0;
    if (body_memory_.bytes() > expected_) body_memory_.resize(expected_);
}

// A logs reply made on the session: its text is shared, counted once in the budget.
bool Http2Exchange::answer_logs(Http2Stream& stream) {
    std::size_t wanted = 0;
    std::optional<Reply> reply = logs_(wanted);
    if (!reply) {
        logs_wanted_ = wanted;
        return false;
    }
    submit(stream, std::move(*reply));
    return true;
}

std::optional<MemoryNeed> Http2Exchange::memory_need() const noexcept {
    if (reading_paused()) return MemoryNeed{expected_ - body_memory_.bytes(), expected_};
    if (!deferred_.empty()) return MemoryNeed{logs_wanted_, logs_wanted_};
    return std::nullopt;
}

void Http2Exchange::memory_ready() {
    if (reading_paused()) body_memory_.resize(expected_);
    std::size_t answered = 0;
    for (; answered < deferred_.size(); ++answered) {
        Http2Stream& stream = *deferred_[answered];
        if (stream.state == StreamState::waiting && !answer_logs(stream)) break;
    }
    deferred_.erase(deferred_.begin(), deferred_.begin() + static_cast<std::ptrdiff_t>(answered));
}

void Http2Exchange::submit(Http2Stream& stream, Reply reply) {
    if (stream.state == StreamState::replied || stream.state == StreamState::answered ||
        stream.state == StreamState::closed) {
        return;
    }
    stream.state = StreamState::replied;
    stream.reply = std::move(reply);
    const std::size_t body_size = stream.reply.body_size();

    char status[4];
    std::to_chars(status, status + 3, stream.reply.status);
    char length[24];
    const auto length_size =
        static_cast<std::size_t>(std::to_chars(length, length + sizeof length, body_size).ptr - length);
    const std::string_view date = http_date_now();

    std::array<nghttp2_nv, 5> headers{};
    std::size_t count = 0;
    auto add = [&](std::string_view name, std::string_view value) {
        headers[count++] = nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                                      value.size(), NGHTTP2_NV_FLAG_NONE};
    };
    add(":status", std::string_view(status, 3));
    if (!stream.reply.content_type.empty()) add("content-type", stream.reply.content_type);
    if (!stream.reply.extra_header.name.empty()) add(stream.reply.extra_header.name, stream.reply.extra_header.value);
    add("content-length", std::string_view(length, length_size));
    add("date", date);

    nghttp2_data_provider provider{};
    provider.source.ptr = &stream;
    provider.read_callback = Callbacks::read_body;
    const bool with_body = body_size != 0 && !stream.head_only;
    if (nghttp2_submit_response(h2_, stream.id, headers.data(), count, with_body ? &provider : nullptr) != 0) {
        nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
    }
}

// The handlers block: the owner runs them off the session and hands the reply back.
void Http2Exchange::run_handler(Http2Stream& stream) {
    ++pending_handlers_;
    stream.state = StreamState::working;
    dispatch_(streams_.at(stream.id));
}

void Http2Exchange::cancel_streams() noexcept {
    for (auto& [id, stream] : streams_) stream->cancellation->requested = true;
}

void Http2Exchange::complete(Http2Stream& stream, std::optional<Reply> reply) {
    --pending_handlers_;
    release_body(stream);
    if (reply) {
        submit(stream, std::move(*reply));
    } else if (stream.state != StreamState::closed) {
        stream.state = StreamState::replied;
        nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_CANCEL);
    }
}

void Http2Exchange::expire_streams(std::chrono::steady_clock::time_point now) {
    // Collected first: submitting may close streams, which takes them out of the map.
    std::vector<std::shared_ptr<Http2Stream>> late;
    for (const auto& [id, stream] : streams_) {
        if (stream->receiving() && stream->due <= now) late.push_back(stream);
    }
    for (const auto& stream : late) {
        if (stream->state == StreamState::headers) {
            fail(NGHTTP2_CANCEL);
            return;
        }
        if (stream->state == StreamState::answered) {
            // The rest of the request is not needed (a reply that is whole never depends on it).
            stream->state = StreamState::replied;
            nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
            continue;
        }
        release_body(*stream);
        submit(*stream, route_start_read_error(body_deadline_text(), stream->route.pending));
    }
}

void Http2Exchange::go_away() {
    if (terminating_ || ending_) return;
    nghttp2_session_terminate_session(h2_, NGHTTP2_NO_ERROR);
    terminating_ = true;
}

void Http2Exchange::fail(std::uint32_t code) {
    if (terminating_ || ending_) return;
    ending_ = true;
    for (const auto& [id, stream] : streams_) {
        if (stream->state == StreamState::headers || stream->state == StreamState::body) {
            release_body(*stream);
            stream->state = StreamState::replied;
            nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
        } else if (stream->state == StreamState::answered) {
            // Its reply is out; the rest of its request will not be read.
            stream->state = StreamState::replied;
            nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
        }
    }
    if (nghttp2_submit_goaway(h2_, NGHTTP2_FLAG_NONE, last_opened_, code, nullptr, 0) != 0) terminate(code);
}

// The library cannot go on: GOAWAY, then the connection closes at once. Streams still waiting
// for their replies will get none, so the last stream named is the one below the first of them.
void Http2Exchange::terminate(std::uint32_t code) {
    nghttp2_session_terminate_session2(h2_, last_answered(), code);
    terminating_ = true;
}

std::int32_t Http2Exchange::last_answered() const {
    std::int32_t last = last_opened_;
    for (const auto& [id, stream] : streams_) {
        if (stream->state != StreamState::answered && id <= last) last = id - 2;
    }
    return std::max(last, 0);
}

void Http2Exchange::send(std::string& out, std::size_t batch) {
    while (out.size() < batch) {
        const std::uint8_t* data = nullptr;
        const auto size = nghttp2_session_mem_send(h2_, &data);
        if (size < 0) {
            terminating_ = true;
            return;
        }
        if (size == 0) return;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
    }
}

bool Http2Exchange::wants_read() const { return !ending_ && nghttp2_session_want_read(h2_) != 0; }

std::optional<std::chrono::steady_clock::time_point> Http2Exchange::receive_deadline() const {
    std::optional<std::chrono::steady_clock::time_point> earliest;
    for (const auto& [id, stream] : streams_) {
        if (stream->receiving() && (!earliest || stream->due < *earliest)) earliest = stream->due;
    }
    return earliest;
}

bool Http2Exchange::idle() const noexcept { return streams_.empty(); }

bool Http2Exchange::replies_unsent() const noexcept {
    for (const auto& [id, stream] : streams_) {
        if (stream->state == StreamState::replied) return true;
    }
    return false;
}

bool Http2Exchange::finished() const {
    if (pending_handlers_ > 0 || nghttp2_session_want_write(h2_) != 0) return false;
    // Ending: every reply still owed has gone out (one the client's window holds back waits for
    // it, within the send deadline).
    if (ending_) return !replies_unsent();
    return nghttp2_session_want_read(h2_) == 0;
}

}  // namespace zerlo
