/*
 * Checks the work done on the raw bytes of an HTTP/1 request head. scan_head looks for the end of
 * the head in a growing buffer and keeps its progress in a counter owned by the caller, which has
 * to start at zero for each new input. check_head_framing then judges a complete head by its
 * Transfer-Encoding, Content-Length and Host fields, and absolute_form_authority takes the
 * authority out of a request target. The last two keep no state between calls.
 */
#include "service/hub/listener/http1/request_head.h"

#include <gtest/gtest.h>

#include <string>

namespace zerlo {
namespace {

// Feeds the same bytes as a connection would deliver them, one more each time. The counter is
// carried from call to call, so a scan that resumed too far along would miss an end that straddles
// two reads.
TEST(ScanHead, FindsTheEndWhateverTheSplit) {
    const std::string head = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string input = head + "GET /next";
    std::size_t scanned = 0;
    // Stops one byte short of the whole head, so the empty input and every proper prefix have to
    // be incomplete, even the one that ends in CR LF CR.
    for (std::size_t size = 0; size < head.size(); ++size) {
        EXPECT_EQ(scan_head(std::string_view(input).substr(0, size), 1000, scanned).state, HeadScan::State::incomplete);
    }
    const HeadScan scan = scan_head(input, 1000, scanned);
    EXPECT_EQ(scan.state, HeadScan::State::complete);
    // The size covers the blank line but not the start of the next request, which has to stay in
    // the buffer for its own scan.
    EXPECT_EQ(scan.size, head.size());
}

TEST(ScanHead, LimitCountsEveryByteOfTheHead) {
    const std::string start = "GET /ping HTTP/1.1\r\nX: ";
    const std::size_t limit = 4096;
    // The 4 is the closing CR LF CR LF. The start has 23 bytes, so 4069 letters bring the head to
    // exactly 4096, which is still allowed.
    const std::string at_limit = start + std::string(limit - start.size() - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(at_limit.size(), limit);
    // Subtracting 3 instead of 4 adds one letter, which makes the head 4097 bytes, one over the
    // limit.
    const std::string over = start + std::string(limit - start.size() - 3, 'a') + "\r\n\r\n";

    std::size_t scanned = 0;
    EXPECT_EQ(scan_head(at_limit, limit, scanned).state, HeadScan::State::complete);
    // This is a different input, so the progress made on the previous one must not carry over.
    scanned = 0;
    EXPECT_EQ(scan_head(over, limit, scanned).state, HeadScan::State::too_large);
    // Known to be too large as soon as the limit's worth of bytes has no end in it.
    scanned = 0;
    // With 4095 bytes the end could still come at byte 4096, so the answer stays open.
    EXPECT_EQ(scan_head(std::string_view(over).substr(0, limit - 1), limit, scanned).state,
              HeadScan::State::incomplete);
    // These 4096 bytes end in CR LF CR. The missing LF would be byte 4097, so the head is refused
    // without waiting for it. The counter goes on from the call above, as the input only grew by
    // one byte.
    EXPECT_EQ(scan_head(std::string_view(over).substr(0, limit), limit, scanned).state, HeadScan::State::too_large);
}

// A lone LF and a CR followed by something else are both refused, wherever they stand: in the
// request line, after a field, or as the very first byte.
TEST(ScanHead, LineEndsOtherThanCrLfAreMalformed) {
    for (const std::string input : {"GET /ping HTTP/1.1\n\n", "GET /ping HTTP/1.1\r\nHost: a\n\r\n",
                                    "GET /ping HTTP/1.1\rHost: a\r\n\r\n", "\n"}) {
        // Starts afresh for each input, since they are unrelated buffers.
        std::size_t scanned = 0;
        EXPECT_EQ(scan_head(input, 1000, scanned).state, HeadScan::State::malformed) << input;
    }
    // A CR at the end of one read and its LF in the next are fine.
    std::size_t scanned = 0;
    const std::string head = "GET / HTTP/1.1\r\n\r\n";
    // The request line has 14 characters, so 15 bytes end right after its CR. That CR may not be
    // judged until the next byte is known.
    EXPECT_EQ(scan_head(std::string_view(head).substr(0, 15), 1000, scanned).state, HeadScan::State::incomplete);
    EXPECT_EQ(scan_head(head, 1000, scanned).state, HeadScan::State::complete);
}

// A complete head, blank line included, and the one fault expected for it.
struct FramingCase {
    const char* head;
    HeadFault fault;
};

TEST(HeadFraming, TableOfHeads) {
    // Where two faults meet, the table fixes which is reported: "chunked, identity" together with
    // a length counts as both framings, not as an unsupported coding. Field names and the coding
    // ignore case, and empty list items are skipped. HTTP/1.0 is exempt from the Host count, so
    // two Host fields pass there, but it may not use chunked at all. A folded line belongs to the
    // value before it, so its gzip counts as a second coding.
    const FramingCase cases[] = {
        {"GET /ping HTTP/1.1\r\nHost: a\r\n\r\n", HeadFault::none},
        {"GET /ping HTTP/1.0\r\n\r\n", HeadFault::none},
        {"GET /ping HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", HeadFault::none},
        {"POST /start HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", HeadFault::none},
        {"POST /start HTTP/1.1\r\nHost: a\r\nTRANSFER-ENCODING:  Chunked \r\n\r\n", HeadFault::none},
        {"POST /start HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: , chunked\r\n\r\n", HeadFault::none},
        {"POST /start HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n", HeadFault::none},
        // Codings other than one chunked.
        {"POST /stop HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n\r\n",
         HeadFault::unsupported_transfer_encoding},
        {"POST /stop HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", HeadFault::unsupported_transfer_encoding},
        {"POST /stop HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: xchunked\r\n\r\n",
         HeadFault::unsupported_transfer_encoding},
        {"POST /stop HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
         HeadFault::unsupported_transfer_encoding},
        {"POST /stop HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
         HeadFault::unsupported_transfer_encoding},
        {"POST /stop HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         HeadFault::unsupported_transfer_encoding},
        {"POST /stop HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked;x=1\r\n\r\n",
         HeadFault::unsupported_transfer_encoding},
        {"POST /stop HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\n\r\n", HeadFault::unsupported_transfer_encoding},
        {"POST /stop HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n , gzip\r\n\r\n",
         HeadFault::unsupported_transfer_encoding},
        {"POST /stop HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", HeadFault::unsupported_transfer_encoding},
        // Both framings, in either order.
        {"POST /stop HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity\r\nContent-Length: 3\r\n\r\n",
         HeadFault::transfer_encoding_with_length},
        {"POST /stop HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
         HeadFault::transfer_encoding_with_length},
        // Host on HTTP/1.1.
        {"GET /ping HTTP/1.1\r\n\r\n", HeadFault::host_count},
        {"GET /ping HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", HeadFault::host_count},
        {"GET /ping HTTP/1.1\r\nX-Host: a\r\n\r\n", HeadFault::host_count},
    };
    for (const FramingCase& c : cases) EXPECT_EQ(check_head_framing(c.head), c.fault) << c.head;
}

// The authority runs from after the two slashes to the next slash, question mark or the end of the
// target. The scheme is matched without regard to case, and user info before an @ is kept, so a
// caller comparing hosts sees it.
TEST(AbsoluteForm, AuthorityOfTheTarget) {
    EXPECT_EQ(absolute_form_authority("http://evil.example/stop"), "evil.example");
    EXPECT_EQ(absolute_form_authority("HTTP://127.0.0.1:47890"), "127.0.0.1:47890");
    EXPECT_EQ(absolute_form_authority("https://localhost?x"), "localhost");
    EXPECT_EQ(absolute_form_authority("http://a@127.0.0.1/ping"), "a@127.0.0.1");
    // An absolute target with an empty authority gives an empty string, while a target in another
    // form gives nullopt. Callers can thus tell a missing host from a target that names none.
    EXPECT_EQ(absolute_form_authority("http:///ping"), "");
    EXPECT_EQ(absolute_form_authority("/ping"), std::nullopt);
    EXPECT_EQ(absolute_form_authority("*"), std::nullopt);
}

}  // namespace
}  // namespace zerlo
