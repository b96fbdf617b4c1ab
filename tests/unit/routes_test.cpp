/*
 * Checks how a request is routed in two steps. route_request_head decides from the head alone and
 * yields either a finished reply or an action for the caller to carry out. For a start, the
 * decision also holds pending state, which has to be handed on to route_start_body or, when the
 * body could not be read, to route_start_read_error to get the reply. The tests compare status,
 * text, content type and extra header exactly, since clients see all of them.
 */
#include "service/hub/routes/route_table.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "allowed_digest.h"

namespace zerlo {
namespace {

// Spelled out here rather than taken from the routes, so that a change of the text clients receive
// fails the tests.
constexpr std::string_view NOT_ALLOWED = "HTTP method not allowed";
constexpr std::string_view UNSUPPORTED = "The request's content-type is not supported";

// One request head and the decision expected for it. A content type of nullopt means that the
// request has no such field, which is not the same as an unsupported one: a start without it goes
// ahead.
struct HeadCase {
    std::string_view method;
    std::string_view target;
    std::optional<std::string_view> content_type;
    RouteAction action;
    // Rows with another action leave this at 0 and the body empty; the test returns before it
    // looks at them.
    unsigned status;  // for RouteAction::reply
    std::string_view body;
};

class RouteHeadTest : public testing::TestWithParam<HeadCase> {};

TEST_P(RouteHeadTest, PicksRouteOrRefusal) {
    const HeadCase& c = GetParam();
    // The last field marks a cross-origin request. It is false here, because true would give a 403
    // whatever the other fields say.
    const RouteDecision route = route_request_head(RequestHead{c.method, c.target, c.content_type, false});
    // Has to stop the test on a mismatch, as the checks below read a reply that is only expected
    // for RouteAction::reply.
    ASSERT_EQ(route.action, c.action);
    if (c.action != RouteAction::reply) return;
    EXPECT_EQ(route.reply.status, c.status);
    EXPECT_EQ(route.reply.body(), c.body);
    EXPECT_EQ(route.reply.content_type, TEXT_PLAIN_UTF8);
    // Only a 405 has a header of its own (its Allow, below).
    if (c.status != 405) {
        // An empty name stands for no extra header.
        EXPECT_EQ(route.reply.extra_header.name, "");
    }
}

// The whole body of a successful ping.
const std::string_view DIGEST = ALLOWED_SHA256;

// The first segment is found with or without a leading slash and also behind a scheme and
// authority, so "ping" and the absolute URL both reach ping. It is not normalised: "/p%69ng" is
// not decoded, and "//ping" has an empty first segment. For a start, the media type is compared
// without regard to case and parameters are ignored, but wildcards and related JSON types are
// refused. The route is matched before the type, so POST "/Start" with text/plain gets 405 and not
// 415, and a stop takes any of the types tried here.
INSTANTIATE_TEST_SUITE_P(Table, RouteHeadTest,
                         testing::Values(
                             // The first segment is compared byte for byte; what follows it and the query do not count.
                             HeadCase{"GET", "/ping", std::nullopt, RouteAction::reply, 200, DIGEST},
                             HeadCase{"GET", "/ping/", std::nullopt, RouteAction::reply, 200, DIGEST},
                             HeadCase{"GET", "/ping/anything", std::nullopt, RouteAction::reply, 200, DIGEST},
                             HeadCase{"GET", "/ping?x=1", std::nullopt, RouteAction::reply, 200, DIGEST},
                             HeadCase{"GET", "ping", std::nullopt, RouteAction::reply, 200, DIGEST},
                             HeadCase{"GET", "http://127.0.0.1:47890/ping", std::nullopt, RouteAction::reply, 200,
                                      DIGEST},
                             HeadCase{"GET", "/ping", "text/html", RouteAction::reply, 200, DIGEST},
                             HeadCase{"GET", "//ping", std::nullopt, RouteAction::reply, 405, NOT_ALLOWED},
                             HeadCase{"GET", "/pingx", std::nullopt, RouteAction::reply, 405, NOT_ALLOWED},
                             HeadCase{"GET", "/Ping", std::nullopt, RouteAction::reply, 405, NOT_ALLOWED},
                             HeadCase{"GET", "/p%69ng", std::nullopt, RouteAction::reply, 405, NOT_ALLOWED},
                             HeadCase{"GET", "/", std::nullopt, RouteAction::reply, 405, NOT_ALLOWED},
                             HeadCase{"GET", "/other", std::nullopt, RouteAction::reply, 405, NOT_ALLOWED},
                             HeadCase{"GET", "/start", std::nullopt, RouteAction::reply, 405, NOT_ALLOWED},
                             HeadCase{"GET", "/stop", std::nullopt, RouteAction::reply, 405, NOT_ALLOWED},
                             HeadCase{"GET", "/?ping", std::nullopt, RouteAction::reply, 405, NOT_ALLOWED},
                             // Methods are whole and case-sensitive: HEAD is not GET.
                             HeadCase{"HEAD", "/ping", std::nullopt, RouteAction::reply, 405, NOT_ALLOWED},
                             HeadCase{"get", "/ping", std::nullopt, RouteAction::reply, 405, NOT_ALLOWED},
                             HeadCase{"PUT", "/start", std::nullopt, RouteAction::reply, 405, NOT_ALLOWED},
                             HeadCase{"DELETE", "/stop", std::nullopt, RouteAction::reply, 405, NOT_ALLOWED},
                             HeadCase{"POST", "/logs", std::nullopt, RouteAction::reply, 405, NOT_ALLOWED},
                             HeadCase{"POST", "/ping", std::nullopt, RouteAction::reply, 405, NOT_ALLOWED},
                             HeadCase{"OPTIONS", "*", std::nullopt, RouteAction::reply, 405, NOT_ALLOWED},
                             // start: the content type is checked before the body; 415 wins over the other routes' 405.
                             HeadCase{"POST", "/start", std::nullopt, RouteAction::start, 0, {}},
                             HeadCase{"POST", "/start/extra", std::nullopt, RouteAction::start, 0, {}},
                             HeadCase{"POST", "/start?x=1", "application/json", RouteAction::start, 0, {}},
                             HeadCase{"POST", "/start", "application/json; charset=utf-8", RouteAction::start, 0, {}},
                             HeadCase{"POST", "/start", "APPLICATION/JSON", RouteAction::start, 0, {}},
                             HeadCase{"POST", "/start", "text/plain", RouteAction::reply, 415, UNSUPPORTED},
                             HeadCase{"POST", "/start/extra", "*/*", RouteAction::reply, 415, UNSUPPORTED},
                             HeadCase{"POST", "/start", "application/ld+json", RouteAction::reply, 415, UNSUPPORTED},
                             HeadCase{"POST", "/Start", "text/plain", RouteAction::reply, 405, NOT_ALLOWED},
                             HeadCase{"POST", "/stop", std::nullopt, RouteAction::stop, 0, {}},
                             HeadCase{"POST", "/stop/x?y", "text/plain", RouteAction::stop, 0, {}},
                             HeadCase{"GET", "/logs", std::nullopt, RouteAction::logs, 0, {}},
                             HeadCase{"GET", "/logs?all", std::nullopt, RouteAction::logs, 0, {}}));

// A 405 lists the methods of the route whose first segment the target has; a segment that no
// route has allows nothing (an empty Allow). Status and text stay those of every 405.
TEST(RouteHead, MethodNotAllowedSaysWhatIsAllowed) {
    // A request that has to end in a 405, and the exact value of its Allow field.
    struct Case {
        std::string_view method;
        std::string_view target;
        std::string_view allow;
    };
    // Each route is tried with a method it does not take. HEAD is not listed beside GET, because
    // the routes refuse it too. The segment decides by the same matching as in the table above:
    // "/ping/x?y" still counts as ping, while "/Ping" and "//ping" belong to no route.
    for (const Case& c : {
             Case{"POST", "/ping", "GET"},
             Case{"HEAD", "/ping/x?y", "GET"},
             Case{"HEAD", "/logs", "GET"},
             Case{"PUT", "/logs", "GET"},
             Case{"GET", "/start", "POST"},
             Case{"GET", "http://127.0.0.1:47890/start", "POST"},
             Case{"DELETE", "/stop?x", "POST"},
             Case{"get", "/stop", "POST"},
             Case{"GET", "/other", ""},
             Case{"POST", "/other", ""},
             Case{"GET", "/", ""},
             Case{"GET", "//ping", ""},
             Case{"GET", "/Ping", ""},
             Case{"POST", "/Start", ""},
             Case{"OPTIONS", "*", ""},
         }) {
        // Names the request in a failure message, since all rows share the same checks.
        SCOPED_TRACE(testing::Message() << c.method << ' ' << c.target);
        const RouteDecision route = route_request_head(RequestHead{c.method, c.target, std::nullopt, false});
        ASSERT_EQ(route.action, RouteAction::reply);
        EXPECT_EQ(route.reply.status, 405u);
        EXPECT_EQ(route.reply.body(), NOT_ALLOWED);
        // The header has to be there even when its value is empty. Checking the value alone would
        // not notice a missing header, as that would leave an empty value as well.
        EXPECT_EQ(route.reply.extra_header.name, "allow");
        EXPECT_EQ(route.reply.extra_header.value, c.allow);
    }
}

// Without the cross-origin mark, GET on this target would give 200 and the other three methods
// 405. A 403 for all four shows that the refusal comes before both the route and the method are
// looked at.
TEST(RouteHead, CrossOriginIsRefusedBeforeRouting) {
    for (std::string_view method : {"GET", "HEAD", "POST", "PUT"}) {
        const RouteDecision route = route_request_head(RequestHead{method, "/ping", std::nullopt, true});
        ASSERT_EQ(route.action, RouteAction::reply);
        EXPECT_EQ(route.reply.status, 403u);
        // The body is the fixed refusal text, so the reply tells another origin neither the digest
        // nor which methods exist.
        EXPECT_EQ(route.reply.body(), FORBIDDEN_TEXT);
        EXPECT_EQ(route.reply.content_type, TEXT_PLAIN_UTF8);
    }
}

// The rest of a start request: its body, or why the body could not be read.
TEST(RouteStartBody, FinishesTheStartOrRefusesIt) {
    // One way for a start request to end after its head was accepted. The flag decides which of
    // the two functions gets the input, and with it what the input means.
    struct Case {
        std::string_view input;  // the body, or the read error's description
        bool read_error;
        unsigned status;
        std::string_view body;  // the whole reply body, or its start when `whole` is false
        bool whole;
    };
    // The parser's position is part of the text: an empty body fails at column 0, and "{}" at
    // column 2, once both of its bytes are read. Bad JSON and a failed read give 400 with
    // different openings. The refusal for the unreadable file comes with status 200, so a client
    // has to read the body to tell that nothing was started. Only the opening of that text is
    // compared.
    for (const Case& c : {
             Case{"", false, 400, "Request body deserialize error: EOF while parsing a value at line 1 column 0", true},
             Case{"{}", false, 400, "Request body deserialize error: missing field `path` at line 1 column 2", true},
             // The server's own text about the read is kept as it is.
             Case{"connection reset", true, 400, "Request body read error: connection reset", true},
             // A well-formed request for a file that cannot be read gets the digest mismatch text.
             Case{R"({"path":"/nonexistent/zerlo-file","arg":""})", false, 200,
                  "The SHA256 hash of the program requesting execution is: . Th", false},
         }) {
        SCOPED_TRACE(testing::Message() << (c.read_error ? "read error: " : "body: ") << c.input);
        // Each row goes through the head first, because the pending state comes from this
        // decision. The content type is left out, which a start permits.
        const RouteDecision route = route_request_head(RequestHead{"POST", "/start", std::nullopt, false});
        // Stops here on any other action, so that the pending state is only used from a decision
        // to start.
        ASSERT_EQ(route.action, RouteAction::start);
        // Both functions take the same pending state and return a complete reply, so the checks
        // below hold for either path.
        const Reply reply =
            c.read_error ? route_start_read_error(c.input, route.pending) : route_start_body(c.input, route.pending);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.content_type, TEXT_PLAIN_UTF8);
        EXPECT_EQ(reply.extra_header.name, "");
        // When only the opening counts, the reply is cut to the expected length. A reply shorter
        // than that is left as it is and fails the comparison instead of throwing.
        EXPECT_EQ(c.whole ? reply.body() : reply.body().substr(0, c.body.size()), c.body);
    }
}

// Pins down the replies that are built without routing a request.
TEST(Replies, Shapes) {
    const Reply text = text_reply("abc");
    EXPECT_EQ(text.status, 200u);
    // The literal is written out on purpose of the comparison: the tests above use TEXT_PLAIN_UTF8
    // and would follow any change to that constant unnoticed.
    EXPECT_EQ(text.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(text.body(), "abc");
    // Takes no arguments, so the refusal is the same for every oversized body and does not mention
    // the limit or the size received.
    const Reply large = body_too_large_reply();
    EXPECT_EQ(large.status, 413u);
    EXPECT_EQ(large.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(large.body(), BODY_TOO_LARGE_TEXT);
}

}  // namespace
}  // namespace zerlo
