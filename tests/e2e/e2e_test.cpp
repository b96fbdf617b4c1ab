// The control API over real connections, HTTP/1.1 and HTTP/2 alike.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "allowed_digest.h"
#include "e2e_support.h"

namespace e2e {
namespace {

// Compared as an exact string, so a change of case, spacing or charset in the service's header
// fails the rows that use it.
constexpr std::string_view PLAIN_UTF8 = "text/plain; charset=utf-8";
// Its length matters as well as its text: a HEAD reply has no body to compare, so the tests expect
// its content-length to be the 23 characters counted here.
constexpr std::string_view NOT_ALLOWED = "HTTP method not allowed";
constexpr std::string_view FORBIDDEN = "Forbidden: cross-origin requests are not allowed";
// The largest start body still read, 1048576 bytes. A body of exactly this size gets as far as the
// JSON parser, one byte more is answered with 413. The literal Content-Length of 1048577 in
// OversizedStartBodyClosesTheConnection is this bound plus one and has to move with it.
constexpr std::size_t BODY_LIMIT = std::size_t{1} << 20;

// Holds one service for the whole run: GoogleTest calls SetUp before the first test and TearDown
// after the last. The tests therefore share the service's log and any child it has launched, so a
// test that starts a child ends with a stop.
class ServiceEnvironment : public testing::Environment {
public:
    void SetUp() override {
        // This has to come before start_service, since afterwards the port would be taken by the
        // service itself. GTEST_SKIP returns from SetUp and makes GoogleTest skip the tests, but
        // TearDown still runs, so stop_service is then called without a start before it.
        if (port_taken_before_start()) {
            GTEST_SKIP() << "port 47890 is taken by another program and no network namespace of its own could be made";
        }
        start_service();
    }
    void TearDown() override { stop_service(); }
};

// Escapes only the quote and the backslash, so a\b becomes "a\\b" with its quotes. Control
// characters pass through as they are, which JSON does not permit inside a string; callers must
// pass text without them.
std::string json_string(std::string_view text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    return quoted + "\"";
}

// Builds the object form of a start request. The path goes through json_string because a path with
// backslashes would otherwise turn into JSON escapes.
std::string start_body(std::string_view arg) {
    return "{\"path\":" + json_string(sample_child_path()) + ",\"arg\":" + json_string(arg) + "}";
}

// Every reply: one content-length matching the body, one date.
void expect_framing(const Response& response, std::size_t body_size) {
    // The count is checked apart from the value, so that a repeated header fails even when its
    // value is right.
    EXPECT_EQ(response.count("content-length"), 1u);
    EXPECT_EQ(response.header("content-length").value_or(""), std::to_string(body_size));
    // This must be an ASSERT, because the lines below dereference the optional header. It returns
    // from this helper only; the calling test goes on.
    ASSERT_EQ(response.count("date"), 1u);
    // The fixed HTTP date form: 25 characters of weekday, date and time, then the 4 of " GMT", 29
    // in all. without_dates relies on the same length.
    EXPECT_EQ(response.header("date")->size(), 29u);
    EXPECT_EQ(response.header("date")->substr(25), " GMT");
}

// One request and the reply it must get. Each row runs twice, once per protocol, so its
// expectations have to hold for HTTP/1.1 and HTTP/2 alike.
struct RouteCase {
    // Becomes part of the GoogleTest name, so it must be unique among the rows and made of
    // letters, digits and underscores.
    const char* name;
    std::string method;
    std::string target;
    std::vector<std::string> headers;
    // An absent body and an empty one are different cases: {} in a row leaves this unset, while
    // std::string() sets it to zero bytes, as the start_empty row does.
    std::optional<std::string> body;
    long status;
    // For a HEAD row this is never compared with the body received; only its size is used, as the
    // expected content-length.
    std::string expected_body;
    std::string_view content_type;  // empty: no content-type header
    // Set where the end of the body is not fixed by the row. With an empty expected_body it
    // accepts any body, which is how the /logs row checks only the status and headers.
    bool body_is_prefix = false;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RouteCase. Failure messages then show, for example, "GET /ping" in place of a dump of the
// object.
void PrintTo(const RouteCase& c, std::ostream* out) { *out << c.method << ' ' << c.target; }

// The bool chooses the protocol: true sends the row over HTTP/2, false over HTTP/1.1.
class Routes : public testing::TestWithParam<std::tuple<RouteCase, bool>> {};

// Sends the row as it stands and checks the reply from the outside in: transport, protocol,
// status, headers, then body and framing. HEAD replies leave early because their framing follows
// another rule.
TEST_P(Routes, Reply) {
    const auto& [c, http2] = GetParam();
    Request request;
    request.method = c.method;
    request.target = c.target;
    request.headers = c.headers;
    request.body = c.body;
    request.http2 = http2;
    const Response response = perform(request);
    // After a transport error there is no reply to compare, so the test ends here with the error
    // text in place of a string of misleading mismatches.
    ASSERT_EQ(response.error, "");
    // Without this check a connection that fell back to HTTP/1.1 would let the _h2 run pass while
    // merely repeating the _h1 one.
    EXPECT_EQ(response.http_version, http2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
    EXPECT_EQ(response.status, c.status);
    if (c.content_type.empty()) {
        EXPECT_EQ(response.count("content-type"), 0u);
    } else {
        EXPECT_EQ(response.count("content-type"), 1u);
        EXPECT_EQ(response.header("content-type").value_or(""), c.content_type);
    }
    // A 405 says what is allowed (MethodNotAllowedSaysWhatIsAllowed has the values); nothing else does.
    EXPECT_EQ(response.count("allow"), c.status == 405 ? 1u : 0u);
    // A HEAD reply carries no body but still states the length of the one it stands for: HEAD
    // /ping gives zero bytes and a content-length of 23. expect_framing would compare that with
    // the 0 bytes received, hence the return before it.
    if (c.method == "HEAD") {
        EXPECT_EQ(response.body, "");
        EXPECT_EQ(response.header("content-length").value_or(""), std::to_string(c.expected_body.size()));
        return;
    }
    // substr does not throw for a reply shorter than the prefix; it yields the shorter text, and
    // the comparison fails as it should.
    if (c.body_is_prefix) {
        EXPECT_EQ(response.body.substr(0, c.expected_body.size()), c.expected_body);
    } else {
        EXPECT_EQ(response.body, c.expected_body);
    }
    // Takes the size received and not that of expected_body, so the check holds for the prefix
    // rows too.
    expect_framing(response, response.body.size());
}

// The digest of the service under test: another build's (the Windows one under Wine) when given.
const std::string DIGEST = [] {
    // An unset variable and an empty one both fall back to the digest built into the tests. This
    // runs during static initialisation, before main, so the variable has to be in the environment
    // when the process starts.
    const char* given = std::getenv("ZERLO_E2E_ALLOWED_SHA256");
    return std::string(given != nullptr && *given != '\0' ? given : zerlo::ALLOWED_SHA256);
}();
// A std::string copy, since a string_view does not convert implicitly to the std::string in
// RouteCase. Objects in one source file are initialised from top to bottom, so this and the
// strings around it must stay above ROUTE_CASES, which copies them.
const std::string NA(NOT_ALLOWED);
const std::string FB(FORBIDDEN);
const std::string UNSUPPORTED = "The request's content-type is not supported";
// Column 0 because the parser met the end before it had read a single character.
const std::string EMPTY_BODY_ERROR = "Request body deserialize error: EOF while parsing a value at line 1 column 0";
// Column 2 because "{}" is two characters long and the missing field is noticed at the closing
// brace. It therefore fits only a body of exactly "{}"; with padding in front the position
// differs.
const std::string MISSING_PATH = "Request body deserialize error: missing field `path` at line 1 column 2";
// The hash between "is: " and the full stop is empty, as the paths in the rows that use this do
// not exist. The text stops just before the allowed digest, so those rows compare a prefix. Such a
// rejection has status 200, like a successful start; only the body tells them apart.
const std::string REJECTION_PREFIX =
    "The SHA256 hash of the program requesting execution is: . The helper program only allows execution of "
    "applications with the SHA256 hash: ";

// clang-format off
const RouteCase ROUTE_CASES[] = {
    {"ping", "GET", "/ping", {}, {}, 200, DIGEST, PLAIN_UTF8},
    {"ping_anything", "GET", "/ping/anything", {}, {}, 200, DIGEST, PLAIN_UTF8},
    {"ping_query", "GET", "/ping?x=1", {}, {}, 200, DIGEST, PLAIN_UTF8},
    {"ping_trailing_slash", "GET", "/ping/", {}, {}, 200, DIGEST, PLAIN_UTF8},
    {"root", "GET", "/", {}, {}, 405, NA, PLAIN_UTF8},
    {"other", "GET", "/other", {}, {}, 405, NA, PLAIN_UTF8},
    {"ping_capital", "GET", "/Ping", {}, {}, 405, NA, PLAIN_UTF8},
    {"ping_encoded", "GET", "/p%69ng", {}, {}, 405, NA, PLAIN_UTF8},
    {"ping_double_slash", "GET", "//ping", {}, {}, 405, NA, PLAIN_UTF8},
    {"pingx", "GET", "/pingx", {}, {}, 405, NA, PLAIN_UTF8},
    {"get_start", "GET", "/start", {}, {}, 405, NA, PLAIN_UTF8},
    {"head_ping", "HEAD", "/ping", {}, {}, 405, NA, PLAIN_UTF8},
    {"put_start", "PUT", "/start", {}, {}, 405, NA, PLAIN_UTF8},
    {"delete_stop", "DELETE", "/stop", {}, {}, 405, NA, PLAIN_UTF8},
    {"post_logs", "POST", "/logs", {}, {}, 405, NA, PLAIN_UTF8},
    {"post_ping", "POST", "/ping", {}, std::string("x"), 405, NA, PLAIN_UTF8},
    {"stop_with_body", "POST", "/stop", {}, std::string("not read"), 200, "", PLAIN_UTF8},
    {"logs_content_type", "GET", "/logs", {}, {}, 200, "", "text/plain", true},
    {"start_text_plain", "POST", "/start", {"Content-Type: text/plain"}, std::string("{}"), 415, UNSUPPORTED,
     PLAIN_UTF8},
    {"start_wildcard", "POST", "/start", {"Content-Type: */*"}, std::string("{}"), 415, UNSUPPORTED, PLAIN_UTF8},
    {"start_empty", "POST", "/start", {}, std::string(), 400, EMPTY_BODY_ERROR, PLAIN_UTF8},
    {"start_extra_empty", "POST", "/start/extra", {}, std::string(), 400, EMPTY_BODY_ERROR, PLAIN_UTF8},
    {"start_missing_path", "POST", "/start", {"Content-Type: application/json"}, std::string("{}"), 400,
     MISSING_PATH, PLAIN_UTF8},
    {"start_extra_missing_path", "POST", "/start/extra?q", {}, std::string("{}"), 400, MISSING_PATH, PLAIN_UTF8},
    {"start_no_such_file", "POST", "/start", {"Content-Type: application/json; charset=utf-8"},
     std::string(R"({"path":"/no/such/zerlo/file","arg":"x"})"), 200, REJECTION_PREFIX, PLAIN_UTF8, true},
    {"start_capital_type", "POST", "/start", {"Content-Type: APPLICATION/JSON"},
     std::string(R"(["/no/such/zerlo/file","x"])"), 200, REJECTION_PREFIX, PLAIN_UTF8, true},
    // Requests that browsers make for other sites, refused before routing (405 cases too).
    {"host_foreign", "GET", "/ping", {"Host: evil.example"}, {}, 403, FB, PLAIN_UTF8},
    {"host_rebound", "GET", "/ping", {"Host: evil.example:47890"}, {}, 403, FB, PLAIN_UTF8},
    {"host_other_port", "GET", "/ping", {"Host: localhost:8080"}, {}, 403, FB, PLAIN_UTF8},
    {"origin_null", "POST", "/stop", {"Origin: null"}, {}, 403, FB, PLAIN_UTF8},
    {"origin_foreign", "POST", "/start", {"Origin: http://evil.example"}, std::string("{}"), 403, FB, PLAIN_UTF8},
    {"origin_https", "GET", "/ping", {"Origin: https://localhost:47890"}, {}, 403, FB, PLAIN_UTF8},
    {"origin_on_405", "PUT", "/start", {"Origin: http://evil.example"}, {}, 403, FB, PLAIN_UTF8},
    {"fetch_cross_site", "GET", "/logs", {"Sec-Fetch-Site: cross-site"}, {}, 403, FB, PLAIN_UTF8},
    {"fetch_same_site", "GET", "/ping", {"Sec-Fetch-Site: same-site"}, {}, 403, FB, PLAIN_UTF8},
    {"loopback_names_pass", "GET", "/ping",
     {"Host: LocalHost:47890", "Origin: http://127.0.0.1:47890", "Sec-Fetch-Site: same-origin"}, {}, 200, DIGEST,
     PLAIN_UTF8},
    // An origin without its port is port 80's: another origin.
    {"origin_loopback_no_port", "POST", "/stop", {"Origin: http://127.0.0.1"}, {}, 403, FB, PLAIN_UTF8},
    {"origin_localhost_no_port", "POST", "/stop", {"Host: localhost", "Origin: http://localhost"}, {}, 403, FB,
     PLAIN_UTF8},
    {"fetch_list", "POST", "/stop", {"Sec-Fetch-Site: cross-site, none"}, {}, 403, FB, PLAIN_UTF8},
    {"fetch_twice", "GET", "/ping", {"Sec-Fetch-Site: none", "Sec-Fetch-Site: same-origin"}, {}, 403, FB,
     PLAIN_UTF8},
    {"fetch_unknown", "GET", "/ping", {"Sec-Fetch-Site: nonesuch"}, {}, 403, FB, PLAIN_UTF8},
    // What real clients send: a page of the service itself (by either name), a typed address.
    {"origin_localhost_pass", "POST", "/stop",
     {"Host: localhost:47890", "Origin: http://localhost:47890", "Sec-Fetch-Site: same-origin"}, {}, 200, "",
     PLAIN_UTF8},
    {"origin_loopback_pass", "POST", "/stop", {"Origin: http://127.0.0.1:47890", "Sec-Fetch-Site: same-origin"}, {},
     200, "", PLAIN_UTF8},
    {"fetch_none_pass", "GET", "/ping", {"Sec-Fetch-Site: none"}, {}, 200, DIGEST, PLAIN_UTF8},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Api, Routes, testing::Combine(testing::ValuesIn(ROUTE_CASES), testing::Bool()),
                         [](const testing::TestParamInfo<Routes::ParamType>& param_info) {
                             // Gives names such as ping_h1 and ping_h2. The suffix keeps the two
                             // runs of a row distinct, which GoogleTest requires.
                             return std::string(std::get<0>(param_info.param).name) +
                                    (std::get<1>(param_info.param) ? "_h2" : "_h1");
                         });

// For tests that need more than a table row but must behave the same over both protocols; the
// parameter is true for HTTP/2.
class BothProtocols : public testing::TestWithParam<bool> {};
// This one instantiation covers every TEST_P of the fixture, including those defined further down,
// so a new one needs no registration of its own.
INSTANTIATE_TEST_SUITE_P(Api, BothProtocols, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param_info) { return param_info.param ? "h2" : "h1"; });

// The body is nothing but spaces, so a service that read it would answer 400 for the missing JSON
// value. A 413 shows that the size was what decided.
TEST_P(BothProtocols, StartBodyOverTheBoundIsRefused) {
    Request request;
    request.method = "POST";
    request.target = "/start";
    request.body = std::string(BODY_LIMIT + 1, ' ');
    request.http2 = GetParam();
    const Response response = perform(request);
    ASSERT_EQ(response.error, "");
    EXPECT_EQ(response.status, 413);
    EXPECT_EQ(response.body, "Request body too large");
    EXPECT_EQ(response.header("content-type").value_or(""), PLAIN_UTF8);
    expect_framing(response, response.body.size());
}

// Checks the Allow header by route. Known routes name their one method, also for a longer path
// such as /stop/x; an unknown path still gets the header, with an empty value.
TEST_P(BothProtocols, MethodNotAllowedSaysWhatIsAllowed) {
    struct Case {
        const char* method;
        const char* target;
        const char* allow;
    };
    for (const Case& c : {Case{"POST", "/ping", "GET"}, Case{"HEAD", "/logs", "GET"}, Case{"GET", "/start", "POST"},
                          Case{"PUT", "/stop/x", "POST"}, Case{"GET", "/other", ""}, Case{"HEAD", "/", ""}}) {
        SCOPED_TRACE(testing::Message() << c.method << ' ' << c.target);
        Request request;
        request.method = c.method;
        request.target = c.target;
        request.http2 = GetParam();
        const Response response = perform(request);
        ASSERT_EQ(response.error, "");
        EXPECT_EQ(response.status, 405);
        EXPECT_EQ(response.count("allow"), 1u);
        // The fallback "(none)" differs from every expected value, so a missing header cannot pass
        // for the empty one expected on unknown paths.
        EXPECT_EQ(response.header("allow").value_or("(none)"), c.allow);
        // Holds for the HEAD cases too, although their body is empty: the length is that of the
        // text a reply with a body would carry.
        EXPECT_EQ(response.header("content-length").value_or(""), std::to_string(NOT_ALLOWED.size()));
        EXPECT_EQ(response.body, std::string_view(c.method) == "HEAD" ? "" : NOT_ALLOWED);
    }
}

// The counterpart of StartBodyOverTheBoundIsRefused: together they pin the bound to the exact
// byte.
TEST_P(BothProtocols, StartBodyAtTheBoundIsRead) {
    Request request;
    request.method = "POST";
    request.target = "/start";
    // 1048574 spaces and the two braces make exactly 1048576 bytes. With the object at the very
    // end, the missing-field error can appear only if the whole body was read; a body cut short
    // would give the end-of-input error.
    request.body = std::string(BODY_LIMIT - 2, ' ') + "{}";
    request.http2 = GetParam();
    const Response response = perform(request);
    ASSERT_EQ(response.error, "");
    EXPECT_EQ(response.status, 400);
    // rfind with position 0 tests for a prefix only. The line and column after "at" are left out
    // of the comparison.
    EXPECT_EQ(response.body.rfind("Request body deserialize error: missing field `path` at", 0), 0u) << response.body;
}

// Walks through the main use: start a child, wait until its output shows up in /logs, then stop
// it, with every request over the protocol under test.
TEST_P(BothProtocols, StartLogsStop) {
    const bool http2 = GetParam();
    Request start;
    start.method = "POST";
    start.target = "/start";
    start.body = start_body("@err:68656c6c6f0a");  // "hello\n"
    start.http2 = http2;
    const Response started = perform(start);
    ASSERT_EQ(started.error, "");
    EXPECT_EQ(started.status, 200);
    // The empty body is what shows that the child was accepted, since a rejection also has status
    // 200 but explains itself in the body.
    EXPECT_EQ(started.body, "");

    Request logs;
    logs.target = "/logs";
    logs.http2 = http2;
    Response seen;
    // The steady clock keeps the deadline right if the system time is changed during the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The start is answered without waiting for the child's output, so the log is polled every 50
    // ms for up to 20 s. The do loop makes at least one request, so seen holds a reply for the
    // checks below.
    do {
        seen = perform(logs);
        if (seen.body.find("hello\n") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    // An EXPECT and not an ASSERT, so that the stop below is still sent when the text never came
    // and the child is not left running for later tests.
    EXPECT_NE(seen.body.find("hello\n"), std::string::npos) << seen.body;
    EXPECT_EQ(seen.header("content-type").value_or(""), "text/plain");
    EXPECT_EQ(seen.count("content-type"), 1u);

    Request stop;
    stop.method = "POST";
    stop.target = "/stop";
    stop.http2 = http2;
    const Response stopped = perform(stop);
    EXPECT_EQ(stopped.status, 200);
    EXPECT_EQ(stopped.body, "");
}

// The status would be 400 in either case, as libcurl sends the body in the end even without an
// interim reply. The elapsed time is the real check: 60 s of waiting cannot fit under the 15 s
// bound.
TEST(Http1, ExpectContinueIsAnsweredForStart) {
    Request request;
    request.method = "POST";
    request.target = "/start";
    request.headers = {"Expect: 100-continue"};
    request.body = "{}";
    // Without the interim reply libcurl would wait far longer than the whole test allows.
    request.expect_timeout_ms = 60000;
    const auto began = std::chrono::steady_clock::now();
    const Response response = perform(request);
    ASSERT_EQ(response.error, "");
    EXPECT_EQ(response.status, 400);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15));
}

// A one-shot client sends its start and half-closes, as scripts do. The end of the stream may be
// taken for the client gone (then nothing is sent) or the child launched and its 200 sent; never
// the rejection, which would say the approved file is another.
TEST(Http1, HalfClosedStartIsLaunchedOrUnansweredNeverRejected) {
    const std::string body = start_body("@err:" + std::string("6f6e650a"));  // "one\n"
    // Which of the two permitted outcomes occurs depends on timing, so the exchange is repeated to
    // give both a chance.
    for (int attempt = 0; attempt < 5; ++attempt) {
        RawConnection connection;
        ASSERT_TRUE(connection.connected());
        connection.send(
            "POST /start HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nContent-Type: application/json\r\n"
            "Content-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
        // Only after the whole body has been sent, so the service has a complete request and the
        // half-close is the one unusual thing about it.
        connection.shutdown_send();
        const std::string received = connection.read_until_close(std::chrono::seconds(30));
        // Searches the raw bytes for a piece of the rejection text, so it is noticed even if
        // parse_replies would not yield it as a reply.
        EXPECT_EQ(received.find("requesting execution is: "), std::string::npos) << received;
        const auto replies = parse_replies(received);
        // Zero replies and one reply are both right; more than one would mean that a single
        // request was answered twice.
        EXPECT_LE(replies.size(), 1u) << received;
        if (replies.size() == 1) {
            EXPECT_EQ(replies[0].status_line, "HTTP/1.1 200 OK");
            EXPECT_EQ(replies[0].body, "");
        }
    }
    // Any of the attempts may have launched a child, so one stop at the end clears up for the
    // tests that follow.
    Request stop;
    stop.method = "POST";
    stop.target = "/stop";
    EXPECT_EQ(perform(stop).status, 200);
}

// All four requests go out in one send. Two of them carry bodies their routes have no use for, one
// with a length and one chunked; each must be skipped to its exact end, or its left-over bytes
// would be taken for the next request line.
TEST(Http1, PipelinedRequestsAreAnsweredInOrder) {
    RawConnection connection;
    ASSERT_TRUE(connection.connected());
    connection.send(
        "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n\r\n"
        "POST /stop HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nContent-Length: 5\r\n\r\nhello"
        "GET /logs HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
        "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nConnection: close\r\n\r\n");
    const auto replies = parse_replies(connection.read_until_close());
    // The checks below index the replies, so a wrong count must end the test here. The Connection:
    // close on the last request is what lets read_until_close return.
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[0].status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(replies[0].body, DIGEST);
    EXPECT_EQ(replies[1].status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(replies[1].body, "");
    EXPECT_EQ(replies[1].headers.find("content-type")->second, PLAIN_UTF8);
    // The missing charset tells the /logs reply from its neighbours and so proves the order. Its
    // body is not compared, because the log depends on what ran before.
    EXPECT_EQ(replies[2].headers.find("content-type")->second, "text/plain");
    EXPECT_EQ(replies[3].status_line, "HTTP/1.1 405 Method Not Allowed");
    EXPECT_EQ(replies[3].body, NOT_ALLOWED);
}

// The client reads a large reply slowly, so it can still be being written when the blocking
// handler pipelined behind it finishes (on Windows every write completes later): that handler's
// reply must follow it, neither lost nor interleaved.
TEST(Http1, BlockingReplyWaitsForAWriteUnderWay) {
    // 18 lines of 50000 characters give at least 900000 bytes of log.
    constexpr std::size_t LINES = 18, LENGTH = 50000;  // under the bound of unsent replies
    Request start;
    start.method = "POST";
    start.target = "/start";
    start.body = start_body("@bulk:" + std::to_string(LINES) + ":" + std::to_string(LENGTH));
    const Response started = perform(start);
    ASSERT_EQ(started.error, "");
    ASSERT_EQ(started.body, "");

    Request logs;
    logs.target = "/logs";
    Response seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
        seen = perform(logs);
        // At least, not exactly: line ends and whatever else the log holds only add to the 900000
        // bytes.
        if (seen.body.size() >= LINES * LENGTH) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    // With a smaller log the write might be finished before the stop, and the test would no longer
    // exercise the overlap it is about.
    ASSERT_GE(seen.body.size(), LINES * LENGTH);

    RawConnection connection(4096);
    ASSERT_TRUE(connection.connected());
    connection.send(
        "GET /logs HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n\r\n"
        "POST /stop HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n\r\n"
        "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nConnection: close\r\n\r\n");
    // Nothing is read during this half second, which gives the stop handler time to finish while
    // the large reply ahead of it may still be waiting to be written.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto replies = parse_replies(connection.read_until_close());
    ASSERT_EQ(replies.size(), 3u);
    // Compares the complete log with the earlier fetch, so a reply mixed into it or a lost piece
    // would show. This relies on the log not growing between the two requests.
    EXPECT_EQ(replies[0].body, seen.body);
    EXPECT_EQ(replies[1].status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(replies[1].body, "");
    EXPECT_EQ(replies[2].body, DIGEST);
}

// Sends each request only after the previous reply has arrived, so the connection has to survive
// being idle between them.
TEST(Http1, PersistentConnectionServesAgain) {
    RawConnection connection;
    ASSERT_TRUE(connection.connected());
    for (int i = 0; i < 3; ++i) {
        connection.send("GET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n");
        // Asks for one reply and not for the close, since the connection stays open and there is
        // no close to wait for.
        const auto replies = parse_replies(connection.read_replies(1));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].body, DIGEST);
        // Persistence is the default in HTTP/1.1, so the reply says nothing about it; compare the
        // keep-alive that an HTTP/1.0 client has to be told.
        EXPECT_EQ(replies[0].headers.count("connection"), 0u);
    }
}

// HTTP/1.0 reverses the default: the connection closes unless the client asks to keep it. These
// requests also have no Host header, which is demanded of HTTP/1.1 only.
TEST(Http1, Http10ClosesUnlessKeptAlive) {
    {
        // The inner scope ends this connection before the second one opens.
        RawConnection connection;
        connection.send("GET /ping HTTP/1.0\r\n\r\n");
        const auto replies = parse_replies(connection.read_until_close());
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].body, DIGEST);
    }
    RawConnection connection;
    connection.send("GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto replies = parse_replies(connection.read_replies(1));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].headers.find("connection")->second, "keep-alive");
    // Sent on the connection just kept alive, but without asking again, so this reply must be
    // followed by a close.
    connection.send("GET /logs HTTP/1.0\r\n\r\n");
    replies = parse_replies(connection.read_until_close());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].headers.find("content-type")->second, "text/plain");
}

// Each request is refused while its head is being read. The client still gets one well-formed
// reply, with a date, before the connection closes.
TEST(Http1, MalformedRequestsGetTheServersReplyAndAClose) {
    struct Case {
        std::string request;
        std::string status_line;
    };
    // The filler alone is as long as HEAD_LIMIT, so the request line and the header's own name
    // take the head over it.
    const std::string huge_header = "X-Filler: " + std::string(417792, 'a') + "\r\n";
    for (const Case& c :
         {Case{"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
          Case{"GET /ping HTTP/9.9\r\n\r\n", "HTTP/1.1 400 Bad Request"},
          Case{"GET /ping HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "HTTP/1.1 400 Bad Request"},
          Case{"GET /ping HTTP/1.1\r\nBad Header\r\n\r\n", "HTTP/1.1 400 Bad Request"},
          Case{"GET /ping HTTP/1.1\r\n" + huge_header + "\r\n", "HTTP/1.1 431 Request Header Fields Too Large"}}) {
        RawConnection connection;
        ASSERT_TRUE(connection.connected());
        connection.send(c.request);
        const std::string received = connection.read_until_close();
        const auto replies = parse_replies(received);
        // Only the first 60 characters are shown on failure, since one of the requests is over 400
        // KB long.
        ASSERT_EQ(replies.size(), 1u) << c.request.substr(0, 60);
        EXPECT_EQ(replies[0].status_line, c.status_line);
        EXPECT_EQ(replies[0].headers.count("date"), 1u);
    }
}

TEST(Http1, OversizedStartBodyClosesTheConnection) {
    // With a Content-Length the refusal has to come from the number alone, as no body byte is
    // sent. Chunked framing announces no total, so there the service must count what arrives.
    for (const std::string& framing :
         {std::string("Content-Length: 1048577\r\n"), std::string("Transfer-Encoding: chunked\r\n")}) {
        RawConnection connection;
        ASSERT_TRUE(connection.connected());
        connection.send("POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\n" + framing + "\r\n");
        if (framing.find("chunked") != std::string::npos) {
            const std::string chunk(65536, ' ');
            // 10000 is hexadecimal for the 65536 bytes of a chunk. Sixteen chunks make exactly
            // 1048576 bytes, the bound; the seventeenth passes it. The closing zero chunk is never
            // sent, so the refusal cannot wait for the end of the body.
            for (int i = 0; i < 17; ++i) connection.send("10000\r\n" + chunk + "\r\n");
        }
        const std::string received = connection.read_until_close();
        const auto replies = parse_replies(received);
        ASSERT_EQ(replies.size(), 1u) << framing;
        EXPECT_EQ(replies[0].status_line, "HTTP/1.1 413 Payload Too Large");
        EXPECT_EQ(replies[0].body, "Request body too large");
    }
}

// A body that stop never reads, over the 1 MiB it skips, with a ping pipelined behind: the reply
// says the connection closes, and it does (the ping is never taken).
TEST(Http1, UnreadBodyOverTheLimitSaysTheConnectionCloses) {
    // 2097152 bytes, twice the amount that is skipped.
    const std::string body(2 << 20, 'b');
    std::string chunked;
    // Cuts the body into 32 chunks of 65536 bytes, each headed by that size in hexadecimal.
    for (std::size_t at = 0; at < body.size(); at += 65536) chunked += "10000\r\n" + body.substr(at, 65536) + "\r\n";
    chunked += "0\r\n\r\n";
    const std::string ping = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (const std::string& request :
         {"POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
              body + ping,
          "POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked + ping}) {
        RawConnection connection;
        ASSERT_TRUE(connection.connected());
        connection.send(request);
        const auto replies = parse_replies(connection.read_until_close());
        // A second reply would mean that the ping behind the body had been taken after all.
        ASSERT_EQ(replies.size(), 1u) << request.substr(0, 80);
        EXPECT_EQ(replies[0].status_line, "HTTP/1.1 200 OK");
        const auto connection_header = replies[0].headers.find("connection");
        // The iterator is dereferenced on the next line, so a missing header has to end the test
        // here.
        ASSERT_NE(connection_header, replies[0].headers.end());
        EXPECT_EQ(connection_header->second, "close");
    }
}

// Resets 16 connections right after connecting, so that the service may find them already dead
// when it accepts them.
TEST(Listener, ResetConnectionsInTheBacklogDoNotStopAccepting) {
    for (int i = 0; i < 16; ++i) {
        RawConnection connection;
        ASSERT_TRUE(connection.connected());
        connection.reset();
    }
    const auto began = std::chrono::steady_clock::now();
    Request ping;
    const Response response = perform(ping);
    EXPECT_EQ(response.status, 200);
    // An accept loop that ended, or that slept for a second after such a connection, would miss
    // this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(900));
}

TEST(Listener, Ipv6LoopbackIsRefused) { EXPECT_TRUE(ipv6_loopback_refused()); }

// The same requests delivered whole, one byte per send and with a pause after the request line:
// the reply bytes (dates aside) must be the same, whatever the server's reads saw.
struct SplitCase {
    const char* name;
    std::string input;  // ends with a request that closes, or with a refusal that does
    // Only the start of the first reply is checked against this. Later replies to a pipelined
    // input are covered by comparing the deliveries with one another.
    std::string first_status;
};

// Prints the name alone, as an input can be over 400 KB long.
void PrintTo(const SplitCase& c, std::ostream* out) { *out << c.name; }

// Masks the date values, since the deliveries of one input finish at different seconds and would
// otherwise differ. It looks for the header name in lower case, as the service writes it.
std::string without_dates(std::string replies) {
    for (std::size_t at = replies.find("\r\ndate: "); at != std::string::npos;
         at = replies.find("\r\ndate: ", at + 1)) {
        // The text searched for is 8 bytes long, CRLF included, so the value starts at at + 8 and
        // runs for the 29 characters expect_framing checks.
        replies.replace(at + 8, 29, "<date>");
    }
    return replies;
}

enum class Delivery { whole, byte_by_byte, request_line_first };

// Opens a new connection, sends the input in the chosen way and returns everything received up to
// the close, dates masked. An input that did not lead to a close would hold it until the timeout.
std::string deliver(const std::string& input, Delivery delivery) {
    RawConnection connection;
    // This text matches no expected status, so the ASSERT on the whole delivery fails and two
    // failed connections cannot compare as equal.
    if (!connection.connected()) return "not connected";
    switch (delivery) {
        case Delivery::whole: connection.send(input); break;
        case Delivery::byte_by_byte:
            // The pauses cover the first 1024 bytes and add about 0.2 s. Pausing through a head of
            // 417792 bytes would add more than 83 s.
            for (std::size_t i = 0; i < input.size(); ++i) {
                connection.send(std::string_view(input).substr(i, 1));
                // Paced at first, so that small heads really arrive a byte at a time.
                if (i < 1024) std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            break;
        case Delivery::request_line_first: {
            // The + 2 keeps the CRLF with the request line, so the pause falls exactly between it
            // and the headers. The input must contain a CRLF, as find would otherwise return npos
            // and the sum would wrap.
            const std::size_t line = input.find("\r\n") + 2;
            connection.send(std::string_view(input).substr(0, line));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            connection.send(std::string_view(input).substr(line));
            break;
        }
    }
    return without_dates(connection.read_until_close(std::chrono::seconds(30)));
}

// Makes a head of exactly size bytes, counted from the request line to the blank line. The fixed
// start is 72 bytes and the end 4, so 16384 takes 16308 bytes of filler. A size under 76 would
// wrap the unsigned subtraction.
std::string head_of_size(std::size_t size) {
    const std::string start = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nConnection: close\r\nX-Filler: ";
    return start + std::string(size - start.size() - 4, 'f') + "\r\n\r\n";
}

// The body in two chunks, the first `first` bytes long.
std::string chunked(std::string_view body, std::size_t first) {
    // A 64-bit size has at most 16 hexadecimal digits, so 20 characters leave room for the
    // terminator.
    char sizes[2][20];
    // Chunk sizes are hexadecimal: the 34-byte start body split at 7 gives "7" and "1b", which is
    // 27. The split must lie strictly inside the body, since a chunk of size 0 would end it early
    // and a larger first would wrap the second size.
    std::snprintf(sizes[0], sizeof sizes[0], "%zx", first);
    std::snprintf(sizes[1], sizeof sizes[1], "%zx", body.size() - first);
    return std::string(sizes[0]) + "\r\n" + std::string(body.substr(0, first)) + "\r\n" + sizes[1] + "\r\n" +
           std::string(body.substr(first)) + "\r\n0\r\n\r\n";
}

// The largest request head still accepted, 408 KiB with the blank line included. The rows at the
// limit and one byte over it pin the bound exactly; the filler in
// MalformedRequestsGetTheServersReplyAndAClose repeats the number.
constexpr std::size_t HEAD_LIMIT = 417792;
// Must stay above SPLIT_CASES, which is built from it during static initialisation.
const std::string HOST = "Host: 127.0.0.1:47890\r\n";

// Rows without Connection: close depend on their refusal to close the connection. start_chunked
// expects 200 because a rejected program is reported in the body and not by the status.
const SplitCase SPLIT_CASES[] = {
    {"ping", "GET /ping HTTP/1.1\r\n" + HOST + "Connection: close\r\n\r\n", "HTTP/1.1 200 OK"},
    {"pipelined_routes",
     "GET /ping HTTP/1.1\r\n" + HOST + "\r\nPOST /stop HTTP/1.1\r\n" + HOST + "Content-Length: 5\r\n\r\nhello" +
         "GET /logs HTTP/1.1\r\n" + HOST + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" +
         "GET /nothing HTTP/1.1\r\n" + HOST + "Connection: close\r\n\r\n",
     "HTTP/1.1 200 OK"},
    {"start_chunked",
     "POST /start HTTP/1.1\r\n" + HOST + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
         chunked(R"({"path":"/no/such/zerlo","arg":""})", 7),
     "HTTP/1.1 200 OK"},
    {"start_refused", "POST /start HTTP/1.1\r\n" + HOST + "Content-Length: 2\r\nConnection: close\r\n\r\n{}",
     "HTTP/1.1 400 Bad Request"},
    {"method_refused", "PUT /start HTTP/1.1\r\n" + HOST + "Connection: close\r\n\r\n",
     "HTTP/1.1 405 Method Not Allowed"},
    {"absolute_form_foreign", "POST http://evil.example/stop HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
     "HTTP/1.1 403 Forbidden"},
    {"smuggled_stop",
     "POST /ping HTTP/1.1\r\n" + HOST + "Transfer-Encoding: identity\r\n\r\nPOST /stop HTTP/1.1\r\n" + HOST + "\r\n",
     "HTTP/1.1 400 Bad Request"},
    {"coding_with_length",
     "POST /stop HTTP/1.1\r\n" + HOST + "Transfer-Encoding: chunked, identity\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
     "HTTP/1.1 400 Bad Request"},
    {"no_host", "GET /ping HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
    {"two_hosts", "GET /ping HTTP/1.1\r\n" + HOST + HOST + "\r\n", "HTTP/1.1 400 Bad Request"},
    {"head_16k", head_of_size(16 * 1024), "HTTP/1.1 200 OK"},
    {"head_200k", head_of_size(200 * 1024), "HTTP/1.1 200 OK"},
    {"head_at_limit", head_of_size(HEAD_LIMIT), "HTTP/1.1 200 OK"},
    {"head_over_limit", head_of_size(HEAD_LIMIT + 1), "HTTP/1.1 431 Request Header Fields Too Large"},
};

class SplitDelivery : public testing::TestWithParam<SplitCase> {};

// Takes the reply to the undivided input as the reference and demands the same bytes from the
// slower deliveries, so the end of a read cannot influence parsing, refusals or the order of
// replies.
TEST_P(SplitDelivery, SameRepliesHoweverTheBytesArrive) {
    const SplitCase& c = GetParam();
    const std::string whole = deliver(c.input, Delivery::whole);
    // This anchors the reference: without it, three deliveries that were wrong in the same way
    // would agree and pass.
    ASSERT_EQ(whole.substr(0, c.first_status.size()), c.first_status) << whole.substr(0, 200);
    EXPECT_EQ(deliver(c.input, Delivery::request_line_first), whole);
    EXPECT_EQ(deliver(c.input, Delivery::byte_by_byte), whole);
}

INSTANTIATE_TEST_SUITE_P(Http1, SplitDelivery, testing::ValuesIn(SPLIT_CASES),
                         [](const testing::TestParamInfo<SplitCase>& param_info) {
                             // The name goes into the test name unchanged, so the rows need
                             // distinct names of letters, digits and underscores.
                             return std::string(param_info.param.name);
                         });

// The refusals share status 400, so the body is the only sign of which rule turned the request
// away. Each must also announce the close, since the end of such a request cannot be relied on.
TEST(Http1, FramingRefusalsHaveTheirOwnTexts) {
    struct Case {
        std::string request;
        std::string body;
    };
    for (const Case& c :
         {Case{"POST /stop HTTP/1.1\r\n" + HOST + "Transfer-Encoding: gzip\r\n\r\n",
               "Bad Request: unsupported transfer-encoding"},
          Case{"POST /stop HTTP/1.1\r\n" + HOST + "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
               "Bad Request: transfer-encoding together with content-length"},
          Case{"GET /ping HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
               "Bad Request: an HTTP/1.1 request needs exactly one host"}}) {
        RawConnection connection;
        connection.send(c.request);
        const auto replies = parse_replies(connection.read_until_close());
        ASSERT_EQ(replies.size(), 1u) << c.request;
        EXPECT_EQ(replies[0].status_line, "HTTP/1.1 400 Bad Request");
        EXPECT_EQ(replies[0].body, c.body);
        EXPECT_EQ(replies[0].headers.find("connection")->second, "close");
    }
}

TEST(Listener, WaitingBodiesDoNotHoldUpOthers) {
    // Connections that stall in the middle of a start body occupy no worker.
    std::vector<std::unique_ptr<RawConnection>> stalled;
    for (int i = 0; i < 8; ++i) {
        // Held by pointer in the vector so that all the connections stay open until the test ends;
        // closing them earlier would free whatever they occupy before the ping is sent.
        stalled.push_back(std::make_unique<RawConnection>());
        // Announces 100 bytes and sends one, so the service is left waiting for 99 more that never
        // come.
        stalled.back()->send("POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{");
    }
    Request ping;
    ping.http2 = true;
    const Response response = perform(ping);
    EXPECT_EQ(response.status, 200);
}

// A second instance must give up with a failing status and a precise message, and must leave the
// first undisturbed.
TEST(Listener, PortInUseEndsASecondInstance) {
    if (external_service()) GTEST_SKIP() << "needs the native executable";
    std::string standard_error;
    const int status = run_second_instance(standard_error);
    EXPECT_NE(status, 0);
    // Compared in full, the error number included. 98 is Linux's number for an address in use,
    // which is why a service that is not the native executable skips this test.
    EXPECT_EQ(standard_error,
              "error binding to 127.0.0.1:47890: error creating server listener: Address already in use (os error "
              "98)\n");
    // The first instance keeps serving.
    EXPECT_EQ(perform(Request{}).status, 200);
}

}  // namespace
}  // namespace e2e

// The order matters: the network is isolated first, and curl is initialised before the first
// transfer and cleaned up after the last. The service starts and stops inside RUN_ALL_TESTS
// through the registered environment.
int main(int argc, char** argv) {
    e2e::isolate_network();  // before any thread exists
    curl_global_init(CURL_GLOBAL_DEFAULT);
    testing::InitGoogleTest(&argc, argv);
    // GoogleTest takes ownership of the environment and deletes it itself, so it must come from
    // new and must not be deleted here.
    testing::AddGlobalTestEnvironment(new e2e::ServiceEnvironment);
    // Kept in a variable so that curl can be cleaned up before returning; it is nonzero when a
    // test has failed.
    const int result = RUN_ALL_TESTS();
    curl_global_cleanup();
    return result;
}
