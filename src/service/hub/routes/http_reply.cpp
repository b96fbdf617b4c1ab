/*
 * Turns a reply record into HTTP/1 bytes appended to the caller's buffer, so what the buffer
 * already holds is kept. The head is written first, then the body from either the shared pieces or
 * the reply's own or static text. Both the length header and the body prefer the shared text when
 * there is one, which keeps the framing in step with the bytes sent.
 */
#include "service/hub/routes/http_reply.h"

#include <boost/beast/http/status.hpp>

#include <charconv>

#include "service/hub/routes/http_date.h"

namespace zerlo {

void append_http1_reply(std::string& out, const Reply& reply, ConnectionHeader connection, bool head_only) {
    append_http1_head(out, reply, connection);
    // The head already carries the full body's content-length, even though no body follows.
    if (head_only) return;
    if (reply.shared) {
        for_each_piece(*reply.shared, [&](std::string_view piece) { out += piece; });
    } else {
        out.append(reply.body());
    }
}

void append_http1_head(std::string& out, const Reply& reply, ConnectionHeader connection) {
    // Room for the 20 digits of the largest 64-bit number. The buffer serves the status first and
    // the length later, each copied out before it is reused.
    char number[24];
    out.append("HTTP/1.1 ");
    auto status_end = std::to_chars(number, number + sizeof number, reply.status).ptr;
    out.append(number, status_end);
    out.push_back(' ');
    out.append(boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(reply.status)));
    out.append("\r\n");
    if (!reply.content_type.empty()) {
        out.append("content-type: ");
        out.append(reply.content_type);
        out.append("\r\n");
    }
    if (!reply.extra_header.name.empty()) {
        out.append(reply.extra_header.name);
        // No trailing blank when the value is empty.
        out.append(reply.extra_header.value.empty() ? std::string_view(":") : std::string_view(": "));
        out.append(reply.extra_header.value);
        out.append("\r\n");
    }
    out.append("content-length: ");
    auto length_end = std::to_chars(number, number + sizeof number, reply.body_size()).ptr;
    out.append(number, length_end);
    out.append("\r\n");
    if (connection == ConnectionHeader::close) {
        out.append("connection: close\r\n");
    } else if (connection == ConnectionHeader::keep_alive) {
        out.append("connection: keep-alive\r\n");
    }
    out.append("date: ");
    // The bytes are copied at once, so a later date call on this thread cannot change this reply.
    out.append(http_date_now());
    out.append("\r\n\r\n");
}

}  // namespace zerlo
