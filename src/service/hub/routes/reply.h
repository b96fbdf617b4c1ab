#pragma once
// The reply record that routes hand to the sessions, and the texts of the replies that do not
// depend on the request.
#include <memory>
#include <string>
#include <string_view>

#include "service/hub/state/logs_text.h"

namespace zerlo {

inline constexpr std::string_view TEXT_PLAIN_UTF8 = "text/plain; charset=utf-8";
inline constexpr std::string_view TEXT_PLAIN = "text/plain";

inline constexpr std::string_view BODY_TOO_LARGE_TEXT = "Request body too large";
// A start whose hash was ended to make room for other starts: nothing was decided about the file.
inline constexpr std::string_view BUSY_TEXT = "The service is busy hashing other files; try again";
// The HTTP/1 server's own refusals, for requests that never reach the routes.
inline constexpr std::string_view BAD_REQUEST_TEXT = "Bad Request";
inline constexpr std::string_view REQUEST_HEADER_FIELDS_TOO_LARGE_TEXT = "Request Header Fields Too Large";
inline constexpr std::string_view UNSUPPORTED_TRANSFER_ENCODING_TEXT = "Bad Request: unsupported transfer-encoding";
inline constexpr std::string_view TRANSFER_ENCODING_WITH_LENGTH_TEXT =
    "Bad Request: transfer-encoding together with content-length";
inline constexpr std::string_view HOST_COUNT_TEXT = "Bad Request: an HTTP/1.1 request needs exactly one host";

// A header beyond the ones every reply has (`allow` on a 405, say). Name in lower case; both
// texts live as long as the program. An empty name: none. An empty value is sent as it is.
struct ExtraHeader {
    std::string_view name;
    std::string_view value;
};

inline constexpr std::string_view ALLOW_HEADER = "allow";
// How long a client told the service is busy (503) waits before it sends the request again.
inline constexpr std::string_view RETRY_AFTER_HEADER = "retry-after";
inline constexpr std::string_view BUSY_RETRY_AFTER_SECONDS = "1";

// One reply. Constant bodies are referenced, never copied.
struct Reply {
    unsigned status = 200;
    std::string_view content_type;  // a static text; empty: no content-type header
    std::string text;               // the body unless `is_static` is set
    std::string_view static_body;   // a body that lives as long as the program
    bool is_static = false;
    std::shared_ptr<const LogsText> shared;  // a body shared with other replies (logs), in pieces
    ExtraHeader extra_header;

    // The body when it is the reply's own or static (not `shared`).
    std::string_view body() const noexcept { return is_static ? static_body : std::string_view(text); }
    std::size_t body_size() const noexcept { return shared ? shared->size : body().size(); }
};

// status 200, "text/plain; charset=utf-8", the text as body.
Reply text_reply(std::string text);
Reply static_reply(unsigned status, std::string_view body);  // plain text, static body
Reply body_too_large_reply();
// 503 with BUSY_TEXT: the client may send the same start again.
Reply busy_reply();

}  // namespace zerlo
