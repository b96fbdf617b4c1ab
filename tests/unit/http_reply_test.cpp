#include "service/hub/routes/http_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace zerlo {
namespace {

// Every status a reply can carry, with the exact status line clients have always read. (The
// interim "100 Continue" is written whole by the HTTP/1 exchange.)
TEST(Http1Reply, StatusLineOfEveryStatusTheServerSends) {
    struct Case {
        unsigned status;
        std::string_view line;
    };
    for (const Case& c : {
             Case{200, "HTTP/1.1 200 OK"},
             Case{400, "HTTP/1.1 400 Bad Request"},
             Case{403, "HTTP/1.1 403 Forbidden"},
             Case{404, "HTTP/1.1 404 Not Found"},
             Case{405, "HTTP/1.1 405 Method Not Allowed"},
             Case{413, "HTTP/1.1 413 Payload Too Large"},
             Case{415, "HTTP/1.1 415 Unsupported Media Type"},
             Case{431, "HTTP/1.1 431 Request Header Fields Too Large"},
             Case{503, "HTTP/1.1 503 Service Unavailable"},
         }) {
        std::string out;
        append_http1_reply(out, static_reply(c.status, "x"), ConnectionHeader::none, false);
        EXPECT_EQ(out.substr(0, out.find("\r\n")), c.line);
    }
}

// The head without its date, which changes every second.
std::string head_without_date(const Reply& reply, ConnectionHeader connection) {
    std::string out;
    append_http1_head(out, reply, connection);
    const std::size_t date = out.find("date: ");
    return date == std::string::npos ? out : out.substr(0, date) + out.substr(out.find("\r\n", date) + 2);
}

// The extra header sits between content-type and the framing, written once over HTTP/1 whether
// the body goes too or not; an empty value leaves no blank behind the colon.
TEST(Http1Reply, ExtraHeader) {
    struct Case {
        ExtraHeader header;
        ConnectionHeader connection;
        std::string_view head;
    };
    for (const Case& c : {
             Case{{},
                  ConnectionHeader::none,
                  "HTTP/1.1 405 Method Not Allowed\r\ncontent-type: text/plain; charset=utf-8\r\n"
                  "content-length: 1\r\n\r\n"},
             Case{{"allow", "GET"},
                  ConnectionHeader::keep_alive,
                  "HTTP/1.1 405 Method Not Allowed\r\ncontent-type: text/plain; charset=utf-8\r\nallow: GET\r\n"
                  "content-length: 1\r\nconnection: keep-alive\r\n\r\n"},
             Case{{"allow", ""},
                  ConnectionHeader::close,
                  "HTTP/1.1 405 Method Not Allowed\r\ncontent-type: text/plain; charset=utf-8\r\nallow:\r\n"
                  "content-length: 1\r\nconnection: close\r\n\r\n"},
         }) {
        Reply reply = static_reply(405, "x");
        reply.extra_header = c.header;
        EXPECT_EQ(head_without_date(reply, c.connection), c.head);
        std::string whole;
        append_http1_reply(whole, reply, c.connection, false);
        EXPECT_EQ(whole.substr(whole.size() - 5), "\r\n\r\nx");
        std::string head_only;
        append_http1_reply(head_only, reply, c.connection, true);
        EXPECT_EQ(head_only.size(), whole.size() - 1);
    }
}

// A start whose hash was ended for room: the client is told why and when to try again.
TEST(Http1Reply, BusyReplySaysWhenToTryAgain) {
    EXPECT_EQ(head_without_date(busy_reply(), ConnectionHeader::none),
              "HTTP/1.1 503 Service Unavailable\r\ncontent-type: text/plain; charset=utf-8\r\nretry-after: 1\r\n"
              "content-length: " +
                  std::to_string(BUSY_TEXT.size()) + "\r\n\r\n");
    EXPECT_EQ(busy_reply().body(), BUSY_TEXT);
}

}  // namespace
}  // namespace zerlo
