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
         }) {
        std::string out;
        append_http1_reply(out, static_reply(c.status, "x"), ConnectionHeader::none, false);
        EXPECT_EQ(out.substr(0, out.find("\r\n")), c.line);
    }
}

}  // namespace
}  // namespace zerlo
