#pragma once
// The HTTP/1 request head as bytes, before any parser sees it: where it ends, and whether its
// message framing can be trusted. Pure functions.
#include <cstddef>
#include <optional>
#include <string_view>

namespace zerlo {

// Scans `input` (which starts with a request head) for the empty line that ends the head.
// `scanned` carries the progress between calls, so bytes arriving one at a time are looked at
// once. At most `limit` bytes may make up the head, its final CRLF CRLF included.
struct HeadScan {
    enum class State { incomplete, complete, too_large, malformed } state = State::incomplete;
    std::size_t size = 0;  // complete: the head's bytes, from the request line to the empty line
};
HeadScan scan_head(std::string_view input, std::size_t limit, std::size_t& scanned) noexcept;

// Framing faults that end the connection after a 400: a body whose length the server would
// have to guess is never taken as empty, and never run as the next request.
enum class HeadFault {
    none,
    unsupported_transfer_encoding,  // anything but one "chunked" coding, or any coding on HTTP/1.0
    transfer_encoding_with_length,  // Transfer-Encoding and Content-Length together
    host_count,                     // HTTP/1.1 without a Host field, or with more than one
};
// `head` is a complete head as found by scan_head.
HeadFault check_head_framing(std::string_view head) noexcept;

// The authority of an absolute-form target ("http://authority/path"); none for other forms.
std::optional<std::string_view> absolute_form_authority(std::string_view target) noexcept;

}  // namespace zerlo
