/*
 * Copies what routing reads out of Beast's callbacks while put() parses the head, then stores or
 * counts the body. The callbacks get views into the input, which the exchange consumes after
 * put(), so strings are kept instead. The exchange sets reading_body between head and body; that
 * choice decides which limit applies.
 */
#include "service/hub/listener/http1/http1_parser.h"

#include <boost/beast/http/error.hpp>

#include <string_view>

#include "service/hub/platform/ascii.h"
#include "service/hub/limits.h"

namespace zerlo {
namespace {

namespace http = boost::beast::http;
using boost::system::error_code;
using bstring_view = boost::beast::string_view;

std::string_view view(bstring_view text) { return {text.data(), text.size()}; }

}  // namespace

Http1Parser::Http1Parser() {
    // The head's size is bounded before the parser sees it.
    header_limit(static_cast<std::uint32_t>(2 * REQUEST_HEAD_LIMIT));
    body_limit(boost::none);  // bounded per route
}

void Http1Parser::on_request_impl(http::verb, bstring_view method_text, bstring_view target_text, int http_version,
                                  error_code&) {
    method = view(method_text);
    target = view(target_text);
    version = http_version;
}

void Http1Parser::on_response_impl(int, bstring_view, int, error_code&) {}

void Http1Parser::on_field_impl(http::field name, bstring_view name_view, bstring_view value_view, error_code&) {
    const std::string_view value = view(value_view);
    switch (name) {
        case http::field::content_type:
            // The first Content-Type wins; a repeated one is ignored.
            if (!content_type) content_type.emplace(value);
            break;
        case http::field::expect:
            if (ascii_iequals(value, "100-continue")) expect_continue = true;
            break;
        case http::field::host: hosts.emplace_back(value); break;
        case http::field::origin:
        case http::field::sec_fetch_site: guard.field(view(name_view), value); break;
        default: break;
    }
}

void Http1Parser::on_header_impl(error_code&) {}
void Http1Parser::on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) {}

std::size_t Http1Parser::on_body_impl(bstring_view body_view, error_code& ec) {
    const std::string_view chunk = view(body_view);
    if (reading_body) {
        // The subtraction cannot wrap, since body grows only here and never past the limit. With
        // 10 bytes left, a piece of 10 fits and one of 11 is refused whole.
        if (chunk.size() > START_BODY_LIMIT - body.size()) {
            too_large = true;
            ec = http::error::body_limit;
            return 0;
        }
        body.append(chunk);
        return chunk.size();
    }
    discarded += chunk.size();
    if (discarded > DISCARD_LIMIT) {
        // Tells the exchange that size, not bad syntax, stopped the body, so it picks the matching
        // reply.
        too_large = true;
        ec = http::error::body_limit;
    }
    return chunk.size();
}

void Http1Parser::on_chunk_header_impl(std::uint64_t, bstring_view, error_code&) {}

std::size_t Http1Parser::on_chunk_body_impl(std::uint64_t, bstring_view chunk, error_code& ec) {
    // Chunk data adds to the same totals, so a body with no declared length is bounded as well.
    return on_body_impl(chunk, ec);
}

void Http1Parser::on_finish_impl(error_code&) {}

}  // namespace zerlo
