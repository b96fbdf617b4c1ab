#pragma once
// The HTTP/1 request parser: Beast's parser, fed the complete head at once and then the body,
// keeping copies of what routing reads and holding the start body within its bound.
#include <boost/beast/http/basic_parser.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/hub/routes/route_table.h"

namespace zerlo {

// One request: the parser and copies of what routing reads.
struct Http1Parser final : boost::beast::http::basic_parser<true> {
    Http1Parser();

    std::string method;
    std::string target;
    int version = 11;
    std::optional<std::string> content_type;
    std::vector<std::string> hosts;
    BrowserGuard guard;  // Origin and Sec-Fetch-Site; Host is checked once the target is known
    bool expect_continue = false;

    bool head_only = false;
    RouteDecision route;
    std::string body;
    bool reading_body = false;  // the start body goes to `body`; any other body is skipped
    std::uint64_t discarded = 0;
    bool too_large = false;

private:
    using string_view = boost::beast::string_view;
    using error_code = boost::system::error_code;

    void on_request_impl(boost::beast::http::verb, string_view method_text, string_view target_text, int http_version,
                         error_code&) override;
    void on_response_impl(int, string_view, int, error_code&) override;
    void on_field_impl(boost::beast::http::field name, string_view name_view, string_view value_view,
                       error_code&) override;
    void on_header_impl(error_code&) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override;
    std::size_t on_body_impl(string_view body_view, error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override;
    std::size_t on_chunk_body_impl(std::uint64_t, string_view chunk, error_code& ec) override;
    void on_finish_impl(error_code&) override;
};

}  // namespace zerlo
