#include "service/hub/routes/reply.h"

#include <utility>

namespace zerlo {

Reply text_reply(std::string text) {
    Reply reply;
    reply.content_type = TEXT_PLAIN_UTF8;
    reply.text = std::move(text);
    return reply;
}

Reply static_reply(unsigned status, std::string_view body) {
    Reply reply;
    reply.status = status;
    reply.content_type = TEXT_PLAIN_UTF8;
    reply.static_body = body;
    reply.is_static = true;
    return reply;
}

Reply body_too_large_reply() { return static_reply(413, BODY_TOO_LARGE_TEXT); }

std::string_view reason_phrase(unsigned status) noexcept {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 505: return "HTTP Version Not Supported";
        default: return "Unknown";
    }
}

}  // namespace zerlo
