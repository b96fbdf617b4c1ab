// The HTTP/1 protocol of one connection fed through memory: the replies must not depend on how
// the bytes were split over reads.
#include "service/hub/listener/http1/http1_exchange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../support/http1_feed.h"
#include "allowed_digest.h"
#include "service/hub/listener/connection/route_work.h"
#include "service/hub/routes/http_reply.h"
#include "service/hub/state/log_ring.h"

namespace zerlo {
namespace {

// Blocking work recorded, never done.
struct Calls {
    int stops = 0;
    int logs = 0;
    std::vector<std::string> starts;
};
Calls calls;

Reply fake_action(RouteAction action) {
    if (action == RouteAction::stop) {
        ++calls.stops;
        return text_reply("");
    }
    ++calls.logs;
    Reply reply = text_reply("line one\nline two\n");
    reply.content_type = TEXT_PLAIN;
    return reply;
}

Reply fake_start(std::string_view body, const RouteRefusal& pending) {
    calls.starts.emplace_back(body);
    if (body.empty()) return route_start_read_error("empty", pending);
    return text_reply("started with " + std::string(body));
}

std::string without_dates(std::string replies) {
    for (std::size_t at = replies.find("\r\ndate: "); at != std::string::npos;
         at = replies.find("\r\ndate: ", at + 1)) {
        replies.replace(at + 8, 29, "<date>");
    }
    return replies;
}

// Delivers `input` in reads of the sizes `next_read` picks, then the end of the stream.
std::string serve(std::string_view input, const std::function<std::size_t(std::size_t)>& next_read) {
    Http1Exchange exchange(RouteRunner{fake_action, fake_start});
    return without_dates(
        test_support::feed_http1(exchange, input, [&](std::size_t at, std::size_t) { return next_read(at); }).sent);
}

std::string request_line_first(std::string_view input) {
    const std::size_t line = input.find("\r\n") + 2;
    return serve(input, [line](std::size_t at) { return at == 0 ? line : std::size_t{1} << 30; });
}

// The status lines of consecutive replies (each framed by its content-length).
std::vector<std::string> status_lines(std::string_view replies) {
    std::vector<std::string> lines;
    while (!replies.empty()) {
        const std::size_t head_end = replies.find("\r\n\r\n");
        if (head_end == std::string_view::npos) break;
        const std::string_view head = replies.substr(0, head_end + 2);
        lines.emplace_back(head.substr(0, head.find("\r\n")));
        std::size_t length = 0;
        if (const std::size_t at = head.find("content-length: "); at != std::string_view::npos) {
            length = std::stoul(std::string(head.substr(at + 16, head.find("\r\n", at) - at - 16)));
        }
        replies.remove_prefix(std::min(replies.size(), head_end + 4 + length));
    }
    return lines;
}

std::string head_of_size(std::size_t size, std::string_view end = "\r\n") {
    const std::string start = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: ";
    const std::size_t filler = size - start.size() - 2 - end.size();
    return start + std::string(filler, 'f') + "\r\n" + std::string(end);
}

struct SplitCase {
    const char* name;
    std::string input;
    std::vector<std::string> statuses;
    std::string last_body;  // the last reply's body
    bool closes = false;    // the last reply carries "connection: close"
};

std::string hex(std::size_t value) {
    char text[20];
    std::snprintf(text, sizeof text, "%zx", value);
    return text;
}

const std::string DIGEST = ALLOWED_SHA256;
const std::string H = "Host: 127.0.0.1:47890\r\n";
const std::string JSON = "{\"path\":\"/x\",\"arg\":\"y\"}";

// clang-format off
std::vector<SplitCase> split_cases() {
    return {
        {"ping", "GET /ping HTTP/1.1\r\n" + H + "\r\n", {"HTTP/1.1 200 OK"}, DIGEST, false},
        {"stop_with_body", "POST /stop HTTP/1.1\r\n" + H + "Content-Length: 4\r\n\r\nbody", {"HTTP/1.1 200 OK"}, ""},
        {"logs", "GET /logs HTTP/1.1\r\n" + H + "\r\n", {"HTTP/1.1 200 OK"}, "line one\nline two\n"},
        {"start_length", "POST /start HTTP/1.1\r\n" + H + "Content-Type: application/json\r\nContent-Length: " +
                             std::to_string(JSON.size()) + "\r\n\r\n" + JSON,
         {"HTTP/1.1 200 OK"}, "started with " + JSON},
        {"start_chunked", "POST /start HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"pat\r\n" +
                              hex(JSON.size() - 5) + "\r\n" + JSON.substr(5) + "\r\n0\r\n\r\n",
         {"HTTP/1.1 200 OK"}, "started with " + JSON},
        {"start_expect", "POST /start HTTP/1.1\r\n" + H + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n{}",
         {"HTTP/1.1 100 Continue", "HTTP/1.1 200 OK"}, "started with {}"},
        {"start_cut_off", "POST /start HTTP/1.1\r\n" + H + "Content-Length: 10\r\n\r\n{}",
         {"HTTP/1.1 400 Bad Request"}, "Request body read error: end of stream", true},
        {"refused_method", "PUT /start HTTP/1.1\r\n" + H + "\r\n", {"HTTP/1.1 405 Method Not Allowed"},
         "HTTP method not allowed"},
        {"pipelined_pair", "GET /ping HTTP/1.1\r\n" + H + "\r\nPOST /stop HTTP/1.1\r\n" + H + "Connection: close\r\n\r\n",
         {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"}, "", true},
        {"pipelined_after_body", "POST /start HTTP/1.1\r\n" + H + "Content-Length: 2\r\n\r\n{}GET /logs HTTP/1.1\r\n" +
                                     H + "\r\n",
         {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"}, "line one\nline two\n"},
        {"http10", "GET /ping HTTP/1.0\r\n\r\n", {"HTTP/1.1 200 OK"}, DIGEST, true},
        {"foreign_host", "GET /ping HTTP/1.1\r\nHost: evil.example\r\n\r\n", {"HTTP/1.1 403 Forbidden"},
         "Forbidden: cross-origin requests are not allowed"},
        {"absolute_foreign", "POST http://evil.example/stop HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         {"HTTP/1.1 403 Forbidden"}, "Forbidden: cross-origin requests are not allowed"},
        {"absolute_loopback", "POST http://localhost:47890/stop HTTP/1.1\r\nHost: evil.example\r\n\r\n",
         {"HTTP/1.1 200 OK"}, ""},
        {"no_host", "GET /ping HTTP/1.1\r\n\r\n", {"HTTP/1.1 400 Bad Request"},
         "Bad Request: an HTTP/1.1 request needs exactly one host", true},
        {"two_hosts", "GET /ping HTTP/1.1\r\n" + H + H + "\r\n", {"HTTP/1.1 400 Bad Request"},
         "Bad Request: an HTTP/1.1 request needs exactly one host", true},
        {"smuggled_stop", "POST /ping HTTP/1.1\r\n" + H + "Transfer-Encoding: identity\r\n\r\nPOST /stop HTTP/1.1\r\n" +
                              H + "\r\n",
         {"HTTP/1.1 400 Bad Request"}, "Bad Request: unsupported transfer-encoding", true},
        {"coding_with_length", "POST /stop HTTP/1.1\r\n" + H +
                                   "Transfer-Encoding: chunked, identity\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
         {"HTTP/1.1 400 Bad Request"}, "Bad Request: transfer-encoding together with content-length", true},
        {"bare_lf", "GET /ping HTTP/1.1\nHost: 127.0.0.1\n\n", {"HTTP/1.1 400 Bad Request"}, "Bad Request", true},
        // A body no route reads: skipped and the connection kept up to 1 MiB; past it the reply
        // says the connection closes, and what is pipelined behind is never taken.
        {"stop_body_over_discard_limit", "POST /stop HTTP/1.1\r\n" + H + "Content-Length: 1048577\r\n\r\n" +
                                             std::string(1048577, 'b') + "GET /ping HTTP/1.1\r\n" + H + "\r\n",
         {"HTTP/1.1 200 OK"}, "", true},
        {"ping_body_chunked", "GET /ping HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" +
                                  "POST /stop HTTP/1.1\r\n" + H + "\r\n",
         {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"}, ""},
        {"stop_chunked_over_discard_limit", "POST /stop HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked\r\n\r\n" +
                                                hex(1048577) + "\r\n" + std::string(1048577, 'b') + "\r\n0\r\n\r\n" +
                                                "GET /ping HTTP/1.1\r\n" + H + "\r\n",
         {"HTTP/1.1 200 OK"}, "", true},
        {"ping_chunked_unreadable", "GET /ping HTTP/1.1\r\n" + H + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
         {"HTTP/1.1 400 Bad Request"}, "Bad Request", true},
        {"head_16k", head_of_size(16384), {"HTTP/1.1 200 OK"}, DIGEST},
        {"head_200k", head_of_size(200 * 1024), {"HTTP/1.1 200 OK"}, DIGEST},
        {"head_at_limit", head_of_size(REQUEST_HEAD_LIMIT), {"HTTP/1.1 200 OK"}, DIGEST},
        {"head_over_limit", head_of_size(REQUEST_HEAD_LIMIT + 1), {"HTTP/1.1 431 Request Header Fields Too Large"},
         "Request Header Fields Too Large", true},
    };
}
// clang-format on

void PrintTo(const SplitCase& c, std::ostream* out) { *out << c.name; }

class SplitInvariance : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitInvariance, SameRepliesWholeByteByByteAndAfterTheRequestLine) {
    const SplitCase& c = GetParam();
    calls = {};
    const std::string whole = serve(c.input, [](std::size_t) { return std::size_t{1} << 30; });
    const Calls whole_calls = calls;
    EXPECT_EQ(status_lines(whole), c.statuses);
    const std::size_t body_at = whole.rfind("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos);
    EXPECT_EQ(whole.substr(body_at + 4), c.last_body);
    const std::size_t last_head = whole.rfind(c.statuses.back());
    EXPECT_EQ(whole.find("connection: close", last_head) != std::string::npos, c.closes) << whole;

    calls = {};
    EXPECT_EQ(serve(c.input, [](std::size_t) { return std::size_t{1}; }), whole);
    EXPECT_EQ(calls.stops, whole_calls.stops);
    EXPECT_EQ(calls.starts, whole_calls.starts);
    calls = {};
    EXPECT_EQ(request_line_first(c.input), whole);
    EXPECT_EQ(calls.starts, whole_calls.starts);
}

INSTANTIATE_TEST_SUITE_P(Http1, SplitInvariance, testing::ValuesIn(split_cases()),
                         [](const testing::TestParamInfo<SplitCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

TEST(Http1Exchange, SmuggledRequestNeverRuns) {
    calls = {};
    serve("POST /ping HTTP/1.1\r\n" + H + "Transfer-Encoding: gzip\r\n\r\nPOST /stop HTTP/1.1\r\n" + H + "\r\n",
          [](std::size_t) { return std::size_t{1} << 30; });
    EXPECT_EQ(calls.stops, 0);
}

TEST(Http1Exchange, HundredsOfPipelinedRequestsAreAllRouted) {
    std::string input;
    for (int i = 0; i < 1000; ++i) input += "GET /ping HTTP/1.1\r\n" + H + "\r\n";
    // Reads of a size that cuts requests everywhere.
    for (const std::size_t read : {std::size_t{16384}, std::size_t{997}, std::size_t{1}}) {
        const std::string replies = serve(input, [read](std::size_t) { return read; });
        const auto statuses = status_lines(replies);
        ASSERT_EQ(statuses.size(), 1000u);
        EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "HTTP/1.1 200 OK"), 1000);
    }
}

Reply large_logs(RouteAction) {
    Reply reply = text_reply(std::string(256 * 1024, 'x'));
    reply.content_type = TEXT_PLAIN;
    return reply;
}

TEST(Http1Exchange, UnsentRepliesStopFurtherPipelinedRequests) {
    // 300 pipelined requests for a 256 KiB reply, from a client that reads nothing.
    std::string input;
    for (int i = 0; i < 300; ++i) input += "GET /logs HTTP/1.1\r\n" + H + "\r\n";
    Http1Exchange exchange(RouteRunner{large_logs, fake_start});
    std::size_t at = 0;
    std::size_t replies = 0;
    while (at < input.size() || !exchange.output().empty()) {
        // Input goes in while the exchange takes it; the output is never read.
        for (auto room = exchange.prepare(); room.size() > 0 && at < input.size(); room = exchange.prepare()) {
            const std::size_t size = std::min(room.size(), input.size() - at);
            std::memcpy(room.data(), input.data() + at, size);
            exchange.commit(size);
            at += size;
            exchange.process();
            ASSERT_LE(exchange.output().size(), (std::size_t{1} << 20) + 256 * 1024 + 200);
        }
        // The input is full and the replies wait: now the client reads them.
        if (exchange.output().empty()) break;
        replies += status_lines(exchange.output().flat()).size();
        exchange.output().clear();
        exchange.process();
    }
    EXPECT_EQ(at, input.size());
    EXPECT_EQ(replies + status_lines(exchange.output().flat()).size(), 300u);
}

// Small replies queue by number too: thousands of pipelined requests for short texts stop being
// taken at a few dozen unsent replies, and one write gathers a bounded list of pieces however many
// lines those replies share.
TEST(Http1Exchange, PipelinedSmallRepliesAreBoundedByNumber) {
    std::vector<std::shared_ptr<const std::string>> lines;
    for (int i = 0; i < 100; ++i) lines.push_back(std::make_shared<const std::string>("line"));
    static std::shared_ptr<const LogsText> text;
    text = std::make_shared<const LogsText>(LogsText{lines, 100 * 5 - 1});
    auto short_logs = [](std::size_t&) -> std::optional<Reply> { return logs_reply(text); };
    std::string input;
    for (int i = 0; i < 1000; ++i) input += "GET /logs HTTP/1.1\r\n" + H + "\r\n";
    Http1Exchange exchange(RouteRunner{fake_action, fake_start, false, short_logs});
    std::size_t at = 0;
    std::size_t replies = 0;
    while (replies < 1000) {
        for (auto room = exchange.prepare(); room.size() > 0 && at < input.size(); room = exchange.prepare()) {
            const std::size_t size = std::min(room.size(), input.size() - at);
            std::memcpy(room.data(), input.data() + at, size);
            exchange.commit(size);
            at += size;
        }
        exchange.process();
        const std::size_t queued = status_lines(exchange.output().flat()).size();
        ASSERT_GT(queued, 0u);
        ASSERT_LE(queued, UNSENT_REPLIES_LIMIT);
        EXPECT_LE(exchange.output().buffers().size(), WRITE_GATHER_LIMIT);
        replies += queued;
        exchange.output().clear();
    }
    EXPECT_EQ(replies, 1000u);
    text.reset();
}

// Logs replies that share their body: what goes out is byte for byte what a copy would give,
// however the requests are split or pipelined, and the body is written from where it is.
// Two lines joined by the separator: the same bytes as fake_action's copy.
const auto SHARED_LOGS = std::make_shared<const LogsText>(
    LogsText{{std::make_shared<const std::string>("line one"), std::make_shared<const std::string>("line two\n")},
             std::string_view("line one\nline two\n").size()});
const char* const FIRST_LINE = SHARED_LOGS->lines[0]->data();

std::optional<Reply> shared_logs(std::size_t&) { return logs_reply(SHARED_LOGS); }

TEST(Http1Exchange, SharedLogsBodyGoesOutAsACopyWould) {
    const std::string input = "GET /logs HTTP/1.1\r\n" + H + "\r\nGET /ping HTTP/1.1\r\n" + H +
                              "\r\nGET /logs HTTP/1.0\r\n\r\nGET /logs HTTP/1.1\r\n" + H + "\r\n";
    for (const std::size_t read : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
        Http1Exchange copied(RouteRunner{fake_action, fake_start});
        Http1Exchange shared(RouteRunner{fake_action, fake_start, false, shared_logs});
        const auto split = [read](std::size_t, std::size_t) { return read; };
        const std::string expected = without_dates(test_support::feed_http1(copied, input, split).sent);
        EXPECT_EQ(without_dates(test_support::feed_http1(shared, input, split).sent), expected);
        EXPECT_EQ(status_lines(expected).size(), 3u);  // the HTTP/1.0 request ends the connection
    }
    // Head and shared body go out together, the body not copied.
    Http1Exchange exchange(RouteRunner{fake_action, fake_start, false, shared_logs});
    const std::string request = "GET /logs HTTP/1.1\r\n" + H + "\r\n";
    const auto room = exchange.prepare();
    std::memcpy(room.data(), request.data(), request.size());
    exchange.commit(request.size());
    exchange.process();
    Http1Output& out = exchange.output();
    const auto& buffers = out.buffers();
    ASSERT_EQ(buffers.size(), 4u);  // head, line, separator, line
    EXPECT_EQ(buffers[1].data(), FIRST_LINE);
    // A write that stops inside the head, then one inside the body.
    const std::string whole = out.flat();
    out.consume(buffers[0].size() - 3);
    out.consume(5);
    EXPECT_EQ(out.flat(), whole.substr(whole.size() - SHARED_LOGS->size + 2));
    EXPECT_EQ(out.buffers().size(), 3u);
    EXPECT_EQ(out.buffers()[0].data(), FIRST_LINE + 2);
    EXPECT_EQ(SHARED_LOGS.use_count(), 2);
    out.clear(65536);
    EXPECT_EQ(SHARED_LOGS.use_count(), 1);
}

// Puts `input` into the exchange as far as it takes it, then processes it.
std::size_t put(Http1Exchange& exchange, std::string_view input) {
    std::size_t at = 0;
    for (auto room = exchange.prepare(); room.size() > 0 && at < input.size(); room = exchange.prepare()) {
        const std::size_t size = std::min(room.size(), input.size() - at);
        std::memcpy(room.data(), input.data() + at, size);
        exchange.commit(size);
        at += size;
        exchange.process();
    }
    return at;
}

// A start body is read only once the budget has room for all of it: until then nothing more is
// taken from the connection, and once room appears the request goes on as usual.
TEST(Http1Exchange, StartBodyWaitsForRoomInTheBudget) {
    constexpr std::size_t LIMIT = std::size_t{1} << 20;
    MemoryBudget budget(LIMIT, 0, 0);
    MemoryReservation other = budget.reserve(LIMIT - 500);
    const std::string body = "{\"path\":\"" + std::string(980, 'p') + "\",\"arg\":\"\"}";
    const std::string input = "POST /start HTTP/1.1\r\n" + H +
                              "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body + "GET /ping HTTP/1.1\r\n" + H + "\r\n";
    Http1Exchange exchange(RouteRunner{fake_action, fake_start}, {}, budget);
    const std::size_t taken = put(exchange, input);
    const auto need = exchange.memory_need();
    ASSERT_TRUE(need);
    EXPECT_EQ(need->total, body.size());
    EXPECT_FALSE(budget.fits(need->more, need->total));
    EXPECT_EQ(exchange.prepare().size(), 0u);
    EXPECT_TRUE(exchange.output().empty());
    other.reset();
    exchange.process();
    EXPECT_FALSE(exchange.memory_need());
    put(exchange, std::string_view(input).substr(taken));
    const std::string sent = without_dates(exchange.output().flat());
    EXPECT_NE(sent.find("started with " + body), std::string::npos);
    EXPECT_EQ(status_lines(sent), (std::vector<std::string>{"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"}));
    EXPECT_EQ(budget.used(), 0u);  // the body's bytes went back with its request
}

// A client that ended its side while its start body waits for room: when what the socket still
// holds cannot finish the body, the body is refused at once with the reply reading all of it to
// the end would have given, and no room is ever taken for it; when it can, the wait goes on.
TEST(Http1Exchange, StartBodyWaitingForRoomIsRefusedUnreadWhenItsClientEndedShort) {
    constexpr std::size_t LIMIT = std::size_t{1} << 20;
    const std::string body = "{\"path\":\"" + std::string(980, 'p') + "\",\"arg\":\"\"}";
    const std::string input = "POST /start HTTP/1.1\r\n" + H +
                              "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
    for (const std::size_t missing : {std::size_t{1}, std::size_t{0}}) {
        SCOPED_TRACE(missing);
        MemoryBudget budget(LIMIT, 0, 0);
        MemoryReservation other = budget.reserve(LIMIT - 500);
        Http1Exchange exchange(RouteRunner{fake_action, fake_start}, {}, budget);
        const std::size_t taken = put(exchange, input);
        ASSERT_TRUE(exchange.memory_need());
        const std::size_t unread = input.size() - taken - missing;
        if (missing == 0) {
            EXPECT_FALSE(exchange.input_ended_short(unread, "End of file"));
            EXPECT_TRUE(exchange.memory_need());
            EXPECT_TRUE(exchange.output().empty());
            continue;
        }
        EXPECT_TRUE(exchange.input_ended_short(unread, "End of file"));
        EXPECT_FALSE(exchange.memory_need());
        EXPECT_TRUE(exchange.closing());
        EXPECT_EQ(exchange.prepare().size(), 0u);
        other.reset();
        exchange.process();  // room now: still nothing taken
        EXPECT_EQ(budget.used(), 0u);
        // The reply of the same client read to its end.
        Http1Exchange read_through(RouteRunner{fake_action, fake_start});
        put(read_through, std::string_view(input).substr(0, input.size() - missing));
        read_through.input_ended("End of file");
        EXPECT_EQ(without_dates(exchange.output().flat()), without_dates(read_through.output().flat()));
        EXPECT_EQ(status_lines(without_dates(exchange.output().flat())).size(), 1u);
    }
}

MemoryBudget* logs_budget = nullptr;
std::optional<Reply> budgeted_logs(std::size_t& wanted) { return budgeted_logs_reply(*logs_budget, wanted); }

// A new logs text is made only when the budget has room for it; replies then share it and its
// bytes count once, until the last of them has been written.
TEST(Http1Exchange, LogsTextWaitsForRoomAndCountsOnce) {
    push_log_line(std::string(5000, 'q'));
    const std::size_t text_size = logs_text().size();
    MemoryBudget budget(std::size_t{1} << 20, 0, 0);
    logs_budget = &budget;
    MemoryReservation other = budget.reserve(budget.limit() - text_size + 1);
    const std::string logs = "GET /logs HTTP/1.1\r\n" + H + "\r\n";
    Http1Exchange first(RouteRunner{fake_action, fake_start, false, budgeted_logs}, {}, budget);
    Http1Exchange second(RouteRunner{fake_action, fake_start, false, budgeted_logs}, {}, budget);
    put(first, logs + logs);
    ASSERT_TRUE(first.memory_need());
    EXPECT_EQ(first.memory_need()->more, text_size);
    EXPECT_TRUE(first.output().empty());
    other.reset();
    first.process();
    put(second, logs);
    EXPECT_EQ(status_lines(first.output().flat()).size(), 2u);
    EXPECT_EQ(budget.used(), text_size);
    const std::string sent = first.output().flat();
    EXPECT_NE(sent.find("\r\n\r\n" + logs_text()), std::string::npos);
    first.output().clear();
    EXPECT_EQ(budget.used(), text_size);
    second.output().clear();
    EXPECT_EQ(budget.used(), 0u);
}

// What the session times: a head that has begun, then a body (read or skipped) until its last
// byte, then nothing (idle), whatever the framing; fed one byte at a time.
TEST(Http1Exchange, HeadThenBodyThenIdleAsTheSessionTimesThem) {
    struct Row {
        const char* what;
        std::string head;
        std::string body;
    };
    const std::vector<Row> rows = {
        {"start body", "POST /start HTTP/1.1\r\n" + H + "Content-Type: application/json\r\nContent-Length: 5\r\n\r\n",
         "{\"a\":"},
        {"chunked start body",
         "POST /start HTTP/1.1\r\n" + H + "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
         "2\r\n{}\r\n0\r\n\r\n"},
        {"skipped body", "POST /ping HTTP/1.1\r\n" + H + "Content-Length: 4\r\n\r\n", "abcd"},
        {"no body", "GET /ping HTTP/1.1\r\n" + H + "\r\n", ""},
    };
    for (const Row& row : rows) {
        Http1Exchange exchange(RouteRunner{fake_action, fake_start});
        const std::string input = row.head + row.body;
        for (std::size_t at = 0; at < input.size(); ++at) {
            const auto room = exchange.prepare();
            ASSERT_GT(room.size(), 0u) << row.what;
            std::memcpy(room.data(), input.data() + at, 1);
            exchange.commit(1);
            exchange.process();
            exchange.output().clear();
            const bool in_head = at + 1 < row.head.size();
            const bool in_body = !in_head && at + 1 < input.size();
            EXPECT_EQ(exchange.head_pending(), in_head) << row.what << " after byte " << at;
            EXPECT_EQ(exchange.body_pending(), in_body) << row.what << " after byte " << at;
        }
        EXPECT_FALSE(exchange.closing()) << row.what;
    }
}

}  // namespace
}  // namespace zerlo
