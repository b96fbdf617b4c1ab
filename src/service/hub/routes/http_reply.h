#pragma once
// Serialising replies as HTTP/1 bytes.
#include <string>

#include "service/hub/routes/reply.h"

namespace zerlo {

enum class ConnectionHeader { none, keep_alive, close };

// Appends status line, headers (content-type and the extra header if any, content-length,
// connection if asked, date)
// and, unless `head_only`, the body.
void append_http1_reply(std::string& out, const Reply& reply, ConnectionHeader connection, bool head_only);
// Only the status line and headers (framing the body's length).
void append_http1_head(std::string& out, const Reply& reply, ConnectionHeader connection);

}  // namespace zerlo
