// Fuzzes the HTTP/1 protocol of a connection: the fuzzer's bytes arrive in reads it chooses.
// Besides the sanitizers (nothing read outside what the exchange owns), it checks that every
// reply is well formed and that the replies are the same when the bytes arrive in one piece.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "../support/http1_feed.h"
#include "fuzz_split.h"
#include "service/hub/listener/http1/http1_exchange.h"

namespace {

using zerlo::Http1Exchange;

void require(bool condition) {
    if (!condition) std::abort();
}

// Serves `input` in reads of the sizes `split` picks; returns every byte sent back.
std::string serve(std::string_view input, zerlo::fuzz::ReadSplit split) {
    Http1Exchange exchange(zerlo::RouteRunner{zerlo::run_action, zerlo::route_start_body});
    const auto fed = zerlo::test_support::feed_http1(
        exchange, input, [&split](std::size_t, std::size_t room) { return split.next(room); });
    require(!fed.stalled);
    return fed.sent;
}

std::size_t parse_length(std::string_view digits) {
    require(!digits.empty() && digits.size() < 10);
    std::size_t value = 0;
    for (const char c : digits) {
        require(c >= '0' && c <= '9');
        value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    return value;
}

// Each reply: a status line, then either nothing (100 Continue) or headers with exactly one
// content-length that frames the body, and one date. Returns the replies with dates blanked.
std::string check_replies(std::string_view sent) {
    std::string normalised;
    while (!sent.empty()) {
        const std::size_t head_end = sent.find("\r\n\r\n");
        require(head_end != std::string_view::npos);
        std::string head(sent.substr(0, head_end + 2));
        require(head.rfind("HTTP/1.1 ", 0) == 0 && head.size() > 13 && head[12] == ' ');
        std::size_t body_size = 0;
        if (head != "HTTP/1.1 100 Continue\r\n") {
            const std::size_t length_at = head.find("\r\ncontent-length: ");
            require(length_at != std::string::npos &&
                    head.find("\r\ncontent-length: ", length_at + 1) == std::string::npos);
            const std::size_t digits_at = length_at + 18;
            body_size =
                parse_length(std::string_view(head).substr(digits_at, head.find("\r\n", digits_at) - digits_at));
            const std::size_t date_at = head.find("\r\ndate: ");
            require(date_at != std::string::npos && head.size() - date_at == 2 + 6 + 29 + 2);
            head.replace(date_at + 8, 29, 29, '-');
        }
        // The refusals a HEAD request can get carry the length of a body they leave out (a 400
        // too: a HEAD whose unread body cannot be skipped).
        const std::string_view status = std::string_view(head).substr(9, 3);
        if ((status == "400" || status == "403" || status == "405") && body_size > 0) {
            const std::string_view rest = sent.substr(head_end + 4);
            if (rest.empty() || rest.rfind("HTTP/1.1 ", 0) == 0) {
                body_size = 0;
            } else if (status != "400") {
                require(rest.substr(0, body_size) ==
                        (status == "405" ? zerlo::METHOD_NOT_ALLOWED_TEXT : zerlo::FORBIDDEN_TEXT));
            }
        }
        require(sent.size() >= head_end + 4 + body_size);
        normalised += head;
        normalised += "\r\n";
        normalised += sent.substr(head_end + 4, body_size);
        sent.remove_prefix(head_end + 4 + body_size);
    }
    return normalised;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string split = check_replies(serve(input, zerlo::fuzz::ReadSplit(data[0])));
    const std::string whole = check_replies(serve(input, zerlo::fuzz::ReadSplit(0)));
    require(split == whole);
    return 0;
}
