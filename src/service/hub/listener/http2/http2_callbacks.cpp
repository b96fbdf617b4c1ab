#include "service/hub/listener/http2/http2_callbacks.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "service/hub/limits.h"

namespace zerlo {
namespace {

std::string_view as_view(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

Http2Exchange& self_of(void* user_data) { return *static_cast<Http2Exchange*>(user_data); }

Http2Stream* stream_of(nghttp2_session* session, std::int32_t id) {
    return static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(session, id));
}

}  // namespace

Http2SessionSetup Http2Exchange::Callbacks::make_session_setup() {
    Http2SessionSetup setup;
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return setup;
    setup.callbacks.reset(callbacks);
    nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, Callbacks::on_begin_frame);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, Callbacks::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, Callbacks::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Callbacks::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Callbacks::on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Callbacks::on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, Callbacks::on_frame_send);

    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) return {};
    setup.option.reset(option);
    // Flood guards: queued SETTINGS/PING acknowledgements, entries per SETTINGS frame,
    // CONTINUATION frames per header block (the exchange bounds a block by its bytes first), and
    // a token bucket for RST_STREAM.
    nghttp2_option_set_max_outbound_ack(option, H2_MAX_OUTBOUND_ACK);
    nghttp2_option_set_max_settings(option, H2_MAX_SETTINGS);
    nghttp2_option_set_max_continuations(option, H2_MAX_CONTINUATIONS);
    nghttp2_option_set_stream_reset_rate_limit(option, H2_STREAM_RESET_BURST, H2_STREAM_RESET_RATE);
    nghttp2_option_set_no_closed_streams(option, 1);
    return setup;
}

const Http2SessionSetup& Http2Exchange::Callbacks::session_setup() {
    static const Http2SessionSetup setup = make_session_setup();
    return setup;
}

int Http2Exchange::Callbacks::on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user_data) {
    if (hd->type == NGHTTP2_HEADERS || hd->type == NGHTTP2_CONTINUATION) {
        self_of(user_data).header_budget_.compressed(hd->length, hd->type == NGHTTP2_HEADERS);
    }
    return 0;
}

int Http2Exchange::Callbacks::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    self_of(user_data).header_budget_.block_begins();  // trailers are counted too
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    self_of(user_data).last_opened_ = frame->hd.stream_id;
    auto stream = std::make_shared<Http2Stream>();
    stream->id = frame->hd.stream_id;
    nghttp2_session_set_stream_user_data(session, stream->id, stream.get());
    self_of(user_data).streams_[stream->id] = std::move(stream);
    return 0;
}

// A header list over the limit (or one that decodes far more than was sent) ends its stream at
// once: RST_STREAM ENHANCE_YOUR_CALM, which also stops the decoder from handing over the rest of
// the block (what is left is still decoded, to keep the table in step, but costs no more than
// reading it). No 431 can go out first: the library drops a reply to a stream it is resetting. A
// connection that keeps doing it is ended, its other streams answered first.
int Http2Exchange::Callbacks::refuse_header_list(nghttp2_session* session, const nghttp2_frame* frame,
                                                 HeaderListBudget::Verdict verdict, void* user_data) {
    Http2Exchange& self = self_of(user_data);
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_ENHANCE_YOUR_CALM);
    if (Http2Stream* stream = stream_of(session, frame->hd.stream_id)) stream->state = StreamState::replied;
    if (verdict == HeaderListBudget::Verdict::end_connection) self.fail(NGHTTP2_ENHANCE_YOUR_CALM);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
}

int Http2Exchange::Callbacks::on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                                        std::size_t name_size, const std::uint8_t* value, std::size_t value_size,
                                        std::uint8_t, void* user_data) {
    const HeaderListBudget::Verdict verdict = self_of(user_data).header_budget_.field(name_size, value_size);
    if (verdict != HeaderListBudget::Verdict::accept) return refuse_header_list(session, frame, verdict, user_data);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Http2Stream* stream = stream_of(session, frame->hd.stream_id);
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
        stream->guard.field(key, text);
    }
    return 0;
}

int Http2Exchange::Callbacks::on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
        self_of(user_data).history_.ended(frame->hd.stream_id, StreamEnd::reset_by_client);
        // Called before the library closes the stream.
        if (Http2Stream* stream = stream_of(session, frame->hd.stream_id)) self_of(user_data).reset_by_client(*stream);
        return 0;
    }
    if (frame->hd.type == NGHTTP2_SETTINGS) {
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) self_of(user_data).settings_received_ = true;
        return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Http2Stream* stream = stream_of(session, frame->hd.stream_id);
    if (stream == nullptr) return 0;
    Http2Exchange& self = self_of(user_data);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST &&
        stream->state == StreamState::headers) {
        self.request_head(*stream);
    }
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) self.request_end(*stream);
    return 0;
}

int Http2Exchange::Callbacks::on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                                                 const std::uint8_t* data, std::size_t size, void* user_data) {
    Http2Stream* stream = stream_of(session, stream_id);
    if (stream != nullptr) self_of(user_data).body_chunk(*stream, as_view(data, size));
    return 0;
}

int Http2Exchange::Callbacks::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) {
        // A reply moves when its body does, or when it ends; a head whose body the client's window
        // holds back does not (a client can open streams without end and read none of them).
        if (frame->hd.type == NGHTTP2_DATA || (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
            ++self_of(user_data).reply_frames_;
        }
        // A complete reply to a request the client has not ended: the stream stays open for the
        // rest of the request until its deadline (Http2Exchange::expire_streams).
        Http2Stream* stream = stream_of(session, frame->hd.stream_id);
        if (stream != nullptr && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 &&
            nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) == 0) {
            stream->state = StreamState::answered;
        }
    }
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
        self_of(user_data).history_.ended(frame->hd.stream_id, StreamEnd::reset_by_server);
    }
    return 0;
}

int Http2Exchange::Callbacks::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t,
                                              void* user_data) {
    Http2Exchange& self = self_of(user_data);
    self.history_.ended(stream_id, StreamEnd::closed);
    auto found = self.streams_.find(stream_id);
    if (found != self.streams_.end()) {
        Http2Stream& stream = *found->second;
        // A body whose work was handed out is given back when that work is done.
        if (stream.state != StreamState::working) self.release_body(stream);
        stream.state = StreamState::closed;
        stream.cancellation->requested = true;
        self.streams_.erase(found);
    }
    return 0;
}

ssize_t Http2Exchange::Callbacks::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                                            std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
    Http2Stream& stream = *static_cast<Http2Stream*>(source->ptr);
    const Reply& reply = stream.reply;
    std::size_t size = 0;
    if (reply.shared) {
        size = copy_logs_text(*reply.shared, stream.sent, reinterpret_cast<char*>(buffer), length);
    } else {
        const std::string_view rest = reply.body().substr(stream.sent);
        size = std::min(length, rest.size());
        std::memcpy(buffer, rest.data(), size);
    }
    stream.sent += size;
    if (stream.sent == reply.body_size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(size);
}

}  // namespace zerlo
