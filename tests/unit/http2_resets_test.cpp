// Streams reset by their client over HTTP/2, an exchange fed through memory by a client session:
// resets of streams whose work was handed out are counted, and past H2_WORK_RESETS the connection
// is ended with GOAWAY ENHANCE_YOUR_CALM; streams reset while still being received cost nothing
// and are not counted.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "service/hub/listener/http2/http2_exchange.h"
#include "service/hub/limits.h"

namespace zerlo {
namespace {

constexpr std::string_view BODY = R"({"path":"/nonexistent","arg":""})";

class Client {
public:
    Client() {
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_frame_recv_callback(
            callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* self) {
                if (frame->hd.type == NGHTTP2_GOAWAY) static_cast<Client*>(self)->goaway = frame->goaway.error_code;
                return 0;
            });
        nghttp2_session_client_new(&session_, callbacks, this);
        nghttp2_session_callbacks_del(callbacks);
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    ~Client() { nghttp2_session_del(session_); }

    // A start request; with `whole`, its body and the end of the stream go too.
    std::int32_t start(bool whole) {
        auto nv = [](const char* name, const char* value) {
            return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
                              reinterpret_cast<std::uint8_t*>(const_cast<char*>(value)), std::strlen(name),
                              std::strlen(value), NGHTTP2_NV_FLAG_NONE};
        };
        const std::string length = std::to_string(BODY.size());
        const std::array<nghttp2_nv, 6> headers{{nv(":method", "POST"), nv(":path", "/start"), nv(":scheme", "http"),
                                                 nv(":authority", "127.0.0.1"), nv("content-type", "application/json"),
                                                 nv("content-length", length.c_str())}};
        nghttp2_data_provider provider{};
        provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t,
                                    std::uint32_t* flags, nghttp2_data_source*, void*) -> ssize_t {
            std::memcpy(buffer, BODY.data(), BODY.size());
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            return static_cast<ssize_t>(BODY.size());
        };
        return nghttp2_submit_request(session_, nullptr, headers.data(), headers.size(), whole ? &provider : nullptr,
                                      nullptr);
    }
    void reset(std::int32_t stream) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL); }

    // Everything the client has to send goes to the exchange, and what it answers comes back.
    void converse(Http2Exchange& exchange) {
        for (;;) {
            const std::uint8_t* data = nullptr;
            const auto size = nghttp2_session_mem_send(session_, &data);
            if (size <= 0) break;
            exchange.receive(data, static_cast<std::size_t>(size));
        }
        std::string answer;
        exchange.send(answer, std::size_t{1} << 30);
        nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size());
    }

    std::optional<std::uint32_t> goaway;

private:
    nghttp2_session* session_ = nullptr;
};

TEST(Http2Resets, ResetsOfHandedOutWorkPastTheBoundEndTheConnectionOthersCostNothing) {
    struct Case {
        bool work_handed_out;  // the body and the end of the stream came before the reset
        unsigned resets;
        bool ended;
    };
    for (const Case& c : {Case{true, H2_WORK_RESETS, false}, Case{true, H2_WORK_RESETS + 1, true},
                          Case{false, 2 * H2_WORK_RESETS, false}}) {
        SCOPED_TRACE(testing::Message() << c.work_handed_out << " " << c.resets);
        MemoryBudget budget(std::size_t{64} << 20, 0, 0);
        std::vector<std::shared_ptr<Http2Stream>> handed_out;  // work that never comes back
        Http2Exchange exchange([&](std::shared_ptr<Http2Stream> stream) { handed_out.push_back(std::move(stream)); },
                               budget);
        ASSERT_TRUE(exchange.open());
        Client client;
        for (unsigned i = 0; i < c.resets; ++i) {
            const std::int32_t stream = client.start(c.work_handed_out);
            client.converse(exchange);
            client.reset(stream);
            client.converse(exchange);
        }
        EXPECT_EQ(handed_out.size(), c.work_handed_out ? c.resets : 0u);
        // Every stream's work is told its client has gone.
        for (const auto& stream : handed_out) EXPECT_TRUE(stream->cancellation->requested.load());
        EXPECT_EQ(exchange.terminating(), c.ended);
        EXPECT_EQ(exchange.reset_too_much(), c.ended);
        if (c.ended) {
            EXPECT_EQ(client.goaway, std::optional<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
        } else {
            EXPECT_FALSE(client.goaway);
        }
    }
}

}  // namespace
}  // namespace zerlo
