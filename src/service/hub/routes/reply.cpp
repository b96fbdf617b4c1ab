/*
 * Builds plain-text replies, moving in text made at run time and only pointing at constant bodies.
 */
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
    // Only the view is kept, so the bytes must outlive the reply, as those of a string literal do.
    reply.static_body = body;
    reply.is_static = true;
    return reply;
}

Reply body_too_large_reply() { return static_reply(413, BODY_TOO_LARGE_TEXT); }

Reply busy_reply() {
    Reply reply = static_reply(503, BUSY_TEXT);
    reply.extra_header = ExtraHeader{RETRY_AFTER_HEADER, BUSY_RETRY_AFTER_SECONDS};
    return reply;
}

}  // namespace zerlo
