// Logs over HTTP/2, an exchange fed through memory by a client session: streams share the ring's
// text (counted once in the budget), the bytes are the text's whatever the split, and when the
// budget has no room for a new text the streams wait and are answered once it has.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "service/hub/listener/http2/http2_exchange.h"
#include "service/hub/listener/connection/route_work.h"
#include "service/hub/state/log_ring.h"

namespace zerlo {
namespace {

// An HTTP/2 client in memory: requests out, the replies' statuses and bodies in.
class Client {
public:
    explicit Client(std::uint32_t window) {
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
            callbacks, [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t size,
                          void* self) {
                static_cast<Client*>(self)->bodies[id].append(reinterpret_cast<const char*>(data), size);
                return 0;
            });
        nghttp2_session_callbacks_set_on_stream_close_callback(
            callbacks, [](nghttp2_session*, std::int32_t id, std::uint32_t, void* self) {
                static_cast<Client*>(self)->closed.push_back(id);
                return 0;
            });
        nghttp2_session_client_new(&session_, callbacks, this);
        nghttp2_session_callbacks_del(callbacks);
        const nghttp2_settings_entry setting{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window};
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &setting, 1);
    }
    ~Client() { nghttp2_session_del(session_); }

    std::int32_t get(const char* path) {
        auto nv = [](const char* name, const char* value) {
            return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
                              reinterpret_cast<std::uint8_t*>(const_cast<char*>(value)), std::strlen(name),
                              std::strlen(value), NGHTTP2_NV_FLAG_NONE};
        };
        const std::array<nghttp2_nv, 4> headers{
            {nv(":method", "GET"), nv(":path", path), nv(":scheme", "http"), nv(":authority", "127.0.0.1")}};
        return nghttp2_submit_request(session_, nullptr, headers.data(), headers.size(), nullptr, nullptr);
    }
    // What the client sends, the preface first.
    std::string output() {
        std::string out;
        for (;;) {
            const std::uint8_t* data = nullptr;
            const auto size = nghttp2_session_mem_send(session_, &data);
            if (size <= 0) return out;
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
        }
    }
    void input(const std::string& bytes) {
        ASSERT_EQ(nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }

    std::map<std::int32_t, std::string> bodies;
    std::vector<std::int32_t> closed;

private:
    nghttp2_session* session_ = nullptr;
};

MemoryBudget* budget_in_use = nullptr;
std::optional<Reply> budgeted_logs(std::size_t& wanted) { return budgeted_logs_reply(*budget_in_use, wanted); }

// Client bytes to the exchange in pieces of `piece`, and everything it answers back, until both
// sides are quiet.
void converse(Client& client, Http2Exchange& exchange, std::size_t piece) {
    for (int round = 0; round < 100; ++round) {
        const std::string sent = client.output();
        for (std::size_t at = 0; at < sent.size(); at += piece) {
            const std::size_t size = std::min(piece, sent.size() - at);
            exchange.receive(reinterpret_cast<const std::uint8_t*>(sent.data()) + at, size);
        }
        std::string answer;
        exchange.send(answer, std::size_t{1} << 30);
        if (sent.empty() && answer.empty()) return;
        client.input(answer);
    }
}

TEST(Http2Logs, StreamsShareOneTextWhateverTheSplit) {
    push_log_line(std::string(40000, 'h'));
    push_log_line("second");
    const std::string text = logs_text();
    MemoryBudget budget(std::size_t{1} << 20, 0, 0);
    budget_in_use = &budget;
    for (const std::size_t piece : {std::size_t{1}, std::size_t{13}, std::size_t{1} << 20}) {
        Client client(NGHTTP2_INITIAL_WINDOW_SIZE);
        Http2Exchange exchange([](std::shared_ptr<Http2Stream>) { FAIL() << "logs is answered on the session"; },
                               budget, budgeted_logs);
        ASSERT_TRUE(exchange.open());
        const std::array<std::int32_t, 3> streams{client.get("/logs"), client.get("/logs?x"), client.get("/logs")};
        converse(client, exchange, piece);
        for (const std::int32_t id : streams) EXPECT_EQ(client.bodies[id], text) << "stream " << id;
        EXPECT_EQ(client.closed.size(), streams.size());
    }
    EXPECT_EQ(budget.used(), 0u);
}

TEST(Http2Logs, StreamsWaitForRoomForANewText) {
    push_log_line("a line that changes the text");
    const std::string text = logs_text();
    MemoryBudget budget(std::size_t{1} << 20, 0, 0);
    budget_in_use = &budget;
    MemoryReservation other = budget.reserve(budget.limit() - text.size() + 1);
    // A window of 0: the replies' bodies stay with the server, pinning their text.
    Client client(0);
    Http2Exchange exchange([](std::shared_ptr<Http2Stream>) {}, budget, budgeted_logs);
    ASSERT_TRUE(exchange.open());
    const std::int32_t first = client.get("/logs");
    converse(client, exchange, 7);
    const auto need = exchange.memory_need();
    ASSERT_TRUE(need);
    EXPECT_EQ(need->more, text.size());
    EXPECT_FALSE(exchange.reading_paused());  // other streams go on meanwhile
    other.reset();
    exchange.memory_ready();
    EXPECT_FALSE(exchange.memory_need());
    const std::int32_t second = client.get("/logs");
    converse(client, exchange, 7);
    EXPECT_EQ(budget.used(), text.size());  // two streams, one text
    EXPECT_TRUE(client.bodies[first].empty());
    EXPECT_TRUE(client.bodies[second].empty());
}

}  // namespace
}  // namespace zerlo
