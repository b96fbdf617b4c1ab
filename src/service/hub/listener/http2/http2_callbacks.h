#pragma once
// What nghttp2 calls in an exchange, and the callbacks and options every server session is made
// with. They never change, so they are built once and shared by every connection.
#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>

#include "service/hub/listener/http2/http2_exchange.h"
#include "service/hub/platform/unique_resource.h"

namespace zerlo {

struct Http2CallbacksTraits {
    using value_type = nghttp2_session_callbacks*;
    static constexpr value_type empty() noexcept { return nullptr; }
    static bool valid(value_type callbacks) noexcept { return callbacks != nullptr; }
    static void close(value_type callbacks) noexcept { nghttp2_session_callbacks_del(callbacks); }
};

struct Http2OptionTraits {
    using value_type = nghttp2_option*;
    static constexpr value_type empty() noexcept { return nullptr; }
    static bool valid(value_type option) noexcept { return option != nullptr; }
    static void close(value_type option) noexcept { nghttp2_option_del(option); }
};

// The callbacks below and the server's options (the flood limits among them); both empty when
// the library could not allocate them.
struct Http2SessionSetup {
    UniqueResource<Http2CallbacksTraits> callbacks;
    UniqueResource<Http2OptionTraits> option;
};

struct Http2Exchange::Callbacks {
    static int on_begin_frame(nghttp2_session* session, const nghttp2_frame_hd* hd, void* user_data);
    static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user_data);
    static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t name_size, const std::uint8_t* value, std::size_t value_size, std::uint8_t,
                         void* user_data);
    static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data);
    static int on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                                  const std::uint8_t* data, std::size_t size, void* user_data);
    static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data);
    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data);
    // A stream's reply body, the data source of its DATA frames.
    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                             std::uint32_t* data_flags, nghttp2_data_source* source, void*);

    static int refuse_header_list(nghttp2_session* session, const nghttp2_frame* frame,
                                  HeaderListBudget::Verdict verdict, void* user_data);

    // Made on first use and kept for the life of the process; sessions only read them, from any
    // thread.
    static const Http2SessionSetup& session_setup();

private:
    static Http2SessionSetup make_session_setup();
};

}  // namespace zerlo
