/*
 * Runs the server side of an HTTP/2 connection on nghttp2. Socket bytes are cut at frame
 * boundaries and fed to the library, its callbacks fill one Stream per request, and pump() writes
 * out what the library has queued before it reads again. Session state is used on one strand;
 * blocking handlers run outside it and post their reply back. Pending completions and handlers
 * hold shared pointers to the session, so it lives until the last of them is done. open() must
 * succeed before any bytes are fed.
 */
#include "service/hub/http2_session.h"

#include <nghttp2/nghttp2.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "service/hub/http_date.h"
#include "service/hub/routes.h"
#include "service/hub/runtime.h"
#include "service/hub/stream_history.h"

namespace zerlo {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// Used for each stream's initial window and for the whole connection, so a single upload may take
// up the connection's full 1 MiB.
constexpr std::uint32_t WINDOW_SIZE = 1u << 20;
constexpr std::uint32_t MAX_FRAME_SIZE = 16384;
constexpr std::uint32_t MAX_HEADER_LIST_SIZE = 16u << 20;
constexpr std::uint32_t MAX_CONCURRENT_STREAMS = 100;
// One write carries at most about this much; the rest waits for the next round.
constexpr std::size_t WRITE_BATCH = 65536;
constexpr std::size_t READ_SIZE = 16384;
// Layout as check_frame() reads it: bytes 0-2 payload length, 3 type, 4 flags, 5-8 stream id.
constexpr std::size_t FRAME_HEADER_SIZE = 9;
constexpr std::uint8_t DATA_FRAME = 0x0;
constexpr std::uint8_t HEADERS_FRAME = 0x1;

// The view borrows nghttp2's buffer, so callbacks copy whatever must outlast them.
std::string_view as_view(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// One request and its reply. streams_ owns it and a running handler shares it, while nghttp2 holds
// a raw pointer as stream user data and as the body source. That pointer stays valid because the
// map entry is dropped only in on_stream_close().
struct Stream {
    std::int32_t id = 0;
    std::string method;
    std::string path;
    std::optional<std::string> content_type;
    std::optional<std::uint64_t> content_length;
    BrowserGuard guard;
    bool head_only = false;
    bool routed = false;
    bool collecting = false;  // the start body is being read
    // Set by the first submit(); later replies for the stream are dropped.
    bool replied = false;
    bool closed = false;
    HeadRoute route;
    std::string body;
    Reply reply;
    std::size_t sent = 0;  // reply body bytes handed to the session
};

class Session : public std::enable_shared_from_this<Session> {
public:
    // socket_ is declared before strand_, so it is already initialised when the strand takes its
    // executor.
    explicit Session(tcp::socket socket)
        : socket_(std::move(socket)), strand_(asio::make_strand(socket_.get_executor())) {}

    // The library session goes first, while streams_, whose elements it points to, still exists.
    ~Session() {
        if (h2_ != nullptr) nghttp2_session_del(h2_);
    }

    // Needs a shared_ptr owner already in place, because of shared_from_this(). The lambda owns
    // the received bytes, since dispatch may run it after this call has returned.
    void start(std::string received) {
        asio::dispatch(strand_, [self = shared_from_this(), received = std::move(received)] {
            if (!self->open()) {
                self->close();
                return;
            }
            self->receive(reinterpret_cast<const std::uint8_t*>(received.data()), received.size());
        });
    }

private:
    // Creates the library session and queues the server's SETTINGS; nothing reaches the socket
    // until pump() runs. On false the caller closes the socket, and a session that was already
    // created is freed by the destructor.
    bool open() {
        nghttp2_session_callbacks* callbacks = nullptr;
        if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
        nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);

        nghttp2_option* option = nullptr;
        if (nghttp2_option_new(&option) != 0) {
            nghttp2_session_callbacks_del(callbacks);
            return false;
        }
        // Flood guards: queued SETTINGS/PING acknowledgements, entries per SETTINGS frame,
        // CONTINUATION frames per header block, and a token bucket for RST_STREAM.
        nghttp2_option_set_max_outbound_ack(option, 1000);
        nghttp2_option_set_max_settings(option, 32);
        nghttp2_option_set_max_continuations(option, 8);
        // A burst of 1000 resets is allowed, refilled at 33 a second, so an emptied bucket needs
        // about 30 seconds to fill again.
        nghttp2_option_set_stream_reset_rate_limit(option, 1000, 33);
        // The library keeps no record of closed streams, which is why history_ and check_frame()
        // exist.
        nghttp2_option_set_no_closed_streams(option, 1);
        const int created = nghttp2_session_server_new2(&h2_, callbacks, this, option);
        // The session has its own copy of the options and callbacks, so both can be freed whether
        // or not creation worked.
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(callbacks);
        if (created != 0) {
            h2_ = nullptr;
            return false;
        }
        const std::array<nghttp2_settings_entry, 4> settings{{
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, MAX_CONCURRENT_STREAMS},
            {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, WINDOW_SIZE},
            {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, MAX_FRAME_SIZE},
            {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, MAX_HEADER_LIST_SIZE},
        }};
        if (nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0) return false;
        // Stream id 0 means the connection window. The SETTINGS entry above affects stream windows
        // only; without this call the connection would stay at the protocol's default of 65535
        // bytes.
        return nghttp2_session_set_local_window_size(h2_, NGHTTP2_FLAG_NONE, 0, WINDOW_SIZE) == 0;
    }

    // Feeds the bytes to the session frame by frame: each frame's header is looked at first, while
    // the session's state still reflects every frame before it.
    void receive(const std::uint8_t* data, std::size_t size) {
        // frame_left_ and header_size_ survive between calls, so a frame may be split anywhere.
        // Say 29 bytes arrive first: 24 are the preface, 5 start a header. The next call takes 4
        // more, completes the header, checks it, then passes those 4 on. A frame without payload
        // leaves frame_left_ at 0, and the next byte starts a new header.
        while (size > 0 && !terminating_) {
            std::size_t piece = 0;
            if (frame_left_ > 0) {
                piece = std::min(frame_left_, size);
                frame_left_ -= piece;
            } else {
                piece = std::min(FRAME_HEADER_SIZE - header_size_, size);
                std::memcpy(header_.data() + header_size_, data, piece);
                header_size_ += piece;
                if (header_size_ == FRAME_HEADER_SIZE) {
                    header_size_ = 0;
                    // Big-endian 24-bit length: bytes 00 01 2C give 300 payload bytes to pass
                    // through before the next header.
                    frame_left_ = (std::size_t{header_[0]} << 16) | (std::size_t{header_[1]} << 8) | header_[2];
                    check_frame();
                    // The last header bytes are withheld, so the library never acts on the refused
                    // frame; pump() below still sends the GOAWAY.
                    if (terminating_) break;
                }
            }
            // No callback here pauses the library, so a non-negative result means the whole piece
            // was taken and only the sign matters.
            const auto used = nghttp2_session_mem_recv(h2_, data, piece);
            if (used < 0) {
                // A fatal protocol fault or a flood: say GOAWAY if the session has not, then hang up.
                nghttp2_session_terminate_session(
                    h2_, used == NGHTTP2_ERR_FLOODED ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR);
                terminating_ = true;
            }
            data += piece;
            size -= piece;
        }
        pump();
    }

    // DATA and HEADERS on a client stream that is no longer open. The session forgets closed
    // streams, so it would ignore such frames; the stream's history says how to refuse them.
    void check_frame() {
        const std::uint8_t type = header_[3];
        // The top bit of the id is reserved and masked off: 80 00 00 05 is stream 5.
        const std::int32_t id = static_cast<std::int32_t>((std::uint32_t{header_[5]} & 0x7F) << 24 |
                                                          std::uint32_t{header_[6]} << 16 |
                                                          std::uint32_t{header_[7]} << 8 | header_[8]);
        // Clients open odd ids only; stream 0 and other even ids are left to the library's own
        // checks.
        if ((type != DATA_FRAME && type != HEADERS_FRAME) || id % 2 == 0) return;
        if (id > history_.highest()) {
            // Recorded before the library sees the frame, so highest() already covers this id when
            // later frames are checked.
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
        nghttp2_session_terminate_session(h2_, never_opened ? NGHTTP2_PROTOCOL_ERROR : NGHTTP2_STREAM_CLOSED);
        terminating_ = true;
    }

    // Receive-then-send: everything the session wants to send goes out before the next read, so
    // a client that does not read stops being read.
    void pump() {
        // Called after every received batch, finished write and finished handler. At most one
        // write and one read are in flight; whichever call finds nothing to send decides between
        // reading, waiting and closing.
        if (closed_) return;
        // A handler may finish, or a read complete, during a write. out_ is then still in use by
        // async_write and must not change; the write's completion calls pump() again and picks up
        // what was queued.
        if (!writing_) {
            out_.clear();
            for (;;) {
                const std::uint8_t* data = nullptr;
                const auto size = nghttp2_session_mem_send(h2_, &data);
                if (size < 0) {
                    terminating_ = true;
                    break;
                }
                if (size == 0) break;
                // Copied because the library's pointer is only good until the next
                // nghttp2_session_mem_send call.
                out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
                if (out_.size() >= WRITE_BATCH) break;
            }
            if (!out_.empty()) {
                writing_ = true;
                asio::async_write(socket_, asio::buffer(out_),
                                  asio::bind_executor(strand_, [self = shared_from_this()](const error_code& ec, std::size_t) {
                                      self->writing_ = false;
                                      if (ec) {
                                          self->close();
                                          return;
                                      }
                                      // clear() would keep the capacity, so a buffer grown past
                                      // 256 KiB is swapped away instead of staying with an idle
                                      // connection.
                                      if (self->out_.capacity() > 4 * WRITE_BATCH) std::string().swap(self->out_);
                                      self->pump();
                                  }));
                return;
            }
        }
        if (writing_ || reading_) return;
        // Reached with nothing left to send, so a queued GOAWAY has gone out before the socket
        // closes.
        if (terminating_) {
            close();
            return;
        }
        if (nghttp2_session_want_read(h2_) != 0) {
            reading_ = true;
            socket_.async_read_some(asio::buffer(in_),
                                    asio::bind_executor(strand_, [self = shared_from_this()](const error_code& ec, std::size_t n) {
                                        self->reading_ = false;
                                        if (ec) {
                                            self->close();
                                            return;
                                        }
                                        self->receive(self->in_.data(), n);
                                    }));
        } else if (nghttp2_session_want_write(h2_) == 0 && pending_handlers_ == 0) {
            close();
        }
    }

    // Can be called repeatedly. Closing the socket cancels outstanding operations, whose
    // completions come back here with an error and return at once.
    void close() {
        if (closed_) return;
        closed_ = true;
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    // --- requests -------------------------------------------------------------------------

    void request_head(Stream& stream) {
        // Routes on the headers alone, before any body arrives. Only a start request sets
        // collecting; for the other actions body_chunk() discards what the client sends.
        stream.routed = true;
        stream.head_only = stream.method == "HEAD";
        const RequestHead head{stream.method, stream.path, stream.content_type, stream.guard.refused};
        stream.route = route_head(head);
        switch (stream.route.action) {
            case RouteAction::reply:
                submit(stream, std::move(stream.route.reply));
                return;
            case RouteAction::stop:
            case RouteAction::logs:
                run_handler(stream);
                return;
            case RouteAction::start:
                // A declared length over the limit is refused before any body is read. A missing
                // one counts as 0 and is left to the running check in body_chunk().
                if (stream.content_length.value_or(0) > START_BODY_LIMIT) {
                    submit(stream, body_too_large_reply());
                    return;
                }
                stream.collecting = true;
                return;
        }
    }

    void request_end(Stream& stream) {
        // False for requests that ignore their body and for bodies already refused as too large,
        // so no second reply is started.
        if (!stream.collecting) return;
        stream.collecting = false;
        run_handler(stream);
    }

    void body_chunk(Stream& stream, std::string_view chunk) {
        if (!stream.collecting) return;
        // The stored body never exceeds the limit, so the subtraction cannot wrap. With 10 bytes
        // of room, a chunk of 10 is kept and one of 11 refused.
        if (chunk.size() > START_BODY_LIMIT - stream.body.size()) {
            stream.collecting = false;
            std::string().swap(stream.body);
            submit(stream, body_too_large_reply());
            return;
        }
        stream.body.append(chunk);
    }

    // The handlers block: they run outside the strand, and their reply comes back to it.
    void run_handler(Stream& stream) {
        // This reference keeps the Stream alive if the client resets it and on_stream_close()
        // erases the map entry while the handler runs.
        auto shared = streams_.at(stream.id);
        ++pending_handlers_;
        asio::post(socket_.get_executor(), [self = shared_from_this(), shared = std::move(shared)]() mutable {
            Reply reply = [&shared] {
                // Start and stop block: the worker's other connections move to a spare thread.
                std::optional<BlockingScope> blocked;
                if (shared->route.action != RouteAction::logs) blocked.emplace();
                // The body can be read off the strand because request_end() cleared collecting
                // first, so body_chunk() no longer appends to it.
                return shared->route.action == RouteAction::start
                           ? route_start_body(shared->body, shared->route.pending)
                           : run_action(shared->route.action);
            }();
            asio::post(self->strand_, [self, shared = std::move(shared), reply = std::move(reply)]() mutable {
                --self->pending_handlers_;
                if (self->closed_) return;
                self->submit(*shared, std::move(reply));
                // submit() only queues frames. Replies made inside a callback are flushed by the
                // pump() that ends receive(); this one arrives on its own.
                self->pump();
            });
        });
    }

    // Must run on the strand. The reply moves into the stream because read_body() pulls from it
    // long after this returns. A closed stream is skipped, since the library no longer knows its
    // id.
    void submit(Stream& stream, Reply reply) {
        if (stream.closed || stream.replied) return;
        stream.replied = true;
        stream.reply = std::move(reply);
        const std::string_view body = stream.reply.body();

        char status[4];
        // Exactly three characters are sent below, so the status must have three digits; there is
        // no terminator.
        std::to_chars(status, status + 3, stream.reply.status);
        char length[24];
        const auto length_size = static_cast<std::size_t>(std::to_chars(length, length + sizeof length, body.size()).ptr - length);
        const std::string_view date = http_date_now();

        // Room for the four fields added below; add() does not check, so another field needs a
        // larger array.
        std::array<nghttp2_nv, 4> headers{};
        std::size_t count = 0;
        auto add = [&](std::string_view name, std::string_view value) {
            // nghttp2 wants non-const pointers but does not write through them. Without the
            // no-copy flags it copies names and values, so local buffers are enough.
            headers[count++] = nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                                          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                                          value.size(), NGHTTP2_NV_FLAG_NONE};
        };
        add(":status", std::string_view(status, 3));
        if (!stream.reply.content_type.empty()) add("content-type", stream.reply.content_type);
        // Taken from the full body even for HEAD, where the body itself is not sent.
        add("content-length", std::string_view(length, length_size));
        add("date", date);

        nghttp2_data_provider provider{};
        provider.source.ptr = &stream;
        provider.read_callback = read_body;
        // Without a provider the HEADERS frame itself ends the stream, so read_body() never sees
        // an empty body.
        const bool with_body = !body.empty() && !stream.head_only;
        if (nghttp2_submit_response(h2_, stream.id, headers.data(), count, with_body ? &provider : nullptr) != 0) {
            nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
        }
    }

    // --- nghttp2 callbacks ------------------------------------------------------------------

    static Session& self_of(void* user_data) { return *static_cast<Session*>(user_data); }

    static Stream* stream_of(nghttp2_session* session, std::int32_t id) {
        return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
    }

    static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        auto stream = std::make_shared<Stream>();
        stream->id = frame->hd.stream_id;
        // The raw pointer stays correct after the move below, which transfers ownership and leaves
        // the object in place.
        nghttp2_session_set_stream_user_data(session, stream->id, stream.get());
        self_of(user_data).streams_[stream->id] = std::move(stream);
        return 0;
    }

    static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t name_size, const std::uint8_t* value, std::size_t value_size, std::uint8_t,
                         void*) {
        // Trailers have another category, so they can neither change the request nor reach the
        // guard.
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        Stream* stream = stream_of(session, frame->hd.stream_id);
        if (stream == nullptr) return 0;
        const std::string_view key = as_view(name, name_size);
        const std::string_view text = as_view(value, value_size);
        if (key == ":method") {
            stream->method = text;
        } else if (key == ":path") {
            stream->path = text;
        } else if (key == "content-type") {
            if (!stream->content_type) stream->content_type.emplace(text);
        } else if (key == "content-length") {
            std::uint64_t length = 0;
            // Validated by the session against the DATA it receives.
            if (std::from_chars(text.data(), text.data() + text.size(), length).ec == std::errc{}) {
                stream->content_length = length;
            }
        } else {
            // Takes every remaining field, :authority and :scheme included. request_head() reads
            // the verdict once the header block is complete.
            stream->guard.field(key, text);
        }
        return 0;
    }

    static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
        if (frame->hd.type == NGHTTP2_RST_STREAM) {
            // The library reports the reset before it closes the stream, so the history hears of
            // it ahead of on_stream_close().
            self_of(user_data).history_.ended(frame->hd.stream_id, StreamEnd::reset_by_client);
            return 0;
        }
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
        Stream* stream = stream_of(session, frame->hd.stream_id);
        if (stream == nullptr) return 0;
        Session& self = self_of(user_data);
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST && !stream->routed) {
            self.request_head(*stream);
        }
        // END_STREAM may sit on the request's HEADERS, on the last DATA or on trailers. In the
        // first case routing has just happened, so a start request without a body still runs, with
        // an empty one.
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) self.request_end(*stream);
        return 0;
    }

    static int on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                                  const std::uint8_t* data, std::size_t size, void* user_data) {
        Stream* stream = stream_of(session, stream_id);
        if (stream != nullptr) self_of(user_data).body_chunk(*stream, as_view(data, size));
        return 0;
    }

    static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        if (frame->hd.type == NGHTTP2_RST_STREAM) {
            self_of(user_data).history_.ended(frame->hd.stream_id, StreamEnd::reset_by_server);
        }
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
        Session& self = self_of(user_data);
        self.history_.ended(stream_id, StreamEnd::closed);
        auto found = self.streams_.find(stream_id);
        if (found != self.streams_.end()) {
            // Tells a handler that still holds the stream that its reply has nowhere to go;
            // submit() checks this.
            found->second->closed = true;
            self.streams_.erase(found);
        }
        return 0;
    }

    // Called while pump() drains the library, with length bounded by frame size and flow control.
    // A 40000-byte body at 16384 a call goes out as 16384, 16384 and 7232, the last with EOF.
    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                             std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
        Stream& stream = *static_cast<Stream*>(source->ptr);
        const std::string_view rest = stream.reply.body().substr(stream.sent);
        const std::size_t size = std::min(length, rest.size());
        std::memcpy(buffer, rest.data(), size);
        stream.sent += size;
        if (stream.sent == stream.reply.body().size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(size);
    }

    tcp::socket socket_;
    asio::strand<tcp::socket::executor_type> strand_;
    nghttp2_session* h2_ = nullptr;
    std::array<std::uint8_t, READ_SIZE> in_{};
    // The frame being received: the preface comes first, then frames.
    std::size_t frame_left_ = HTTP2_PREFACE.size();
    std::array<std::uint8_t, FRAME_HEADER_SIZE> header_{};
    std::size_t header_size_ = 0;
    StreamHistory history_;
    std::string out_;
    bool reading_ = false;
    bool writing_ = false;
    // Once set, receive() takes no more bytes and pump() closes after the output has drained.
    bool terminating_ = false;
    bool closed_ = false;
    std::size_t pending_handlers_ = 0;
    std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
};

}  // namespace

void start_http2_session(tcp::socket socket, std::string_view received) {
    // The view is copied, as the caller's buffer need not outlive this call.
    std::make_shared<Session>(std::move(socket))->start(std::string(received));
}

}  // namespace zerlo
