/*
 * Finds the end of an HTTP/1 head and judges its framing straight from the raw bytes, keeping no
 * state of its own. scan_head comes first and accepts only CRLF line ends, so check_head_framing
 * can split a finished head on CRLF alone. That check walks the fields once, gathers flags and a
 * count, and picks a single fault at the end.
 */
#include "service/hub/listener/http1/request_head.h"

#include "service/hub/platform/ascii.h"

namespace zerlo {
namespace {

// A Transfer-Encoding list naming exactly one coding, "chunked" (empty list members aside).
bool is_lone_chunked(std::string_view list) noexcept {
    // Counting members turns away "gzip, chunked" and "chunked, chunked", which both give 2, while
    // ", chunked," gives 1 and passes. An empty list gives 0 and fails.
    std::size_t codings = 0;
    bool chunked = false;
    while (true) {
        const std::size_t comma = list.find(',');
        const std::string_view member = trim_whitespace(list.substr(0, comma));
        if (!member.empty()) {
            ++codings;
            chunked = ascii_iequals(member, "chunked");
        }
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return codings == 1 && chunked;
}

}  // namespace

// `input` must start at the same head on each call, because the look-back reads bytes before
// `scanned`. For "GET / HTTP/1.0" and two CRLFs the last LF is at index 17, so the size is 18.
HeadScan scan_head(std::string_view input, std::size_t limit, std::size_t& scanned) noexcept {
    const std::size_t end = input.size() < limit ? input.size() : limit;
    for (std::size_t i = scanned; i < end; ++i) {
        const char c = input[i];
        if (c == '\n') {
            // Lines end in CRLF; a bare LF would let a proxy and this server see different heads.
            if (i == 0 || input[i - 1] != '\r') return {HeadScan::State::malformed, 0};
            if (i >= 3 && input[i - 2] == '\n' && input[i - 3] == '\r') return {HeadScan::State::complete, i + 1};
        } else if (i > 0 && input[i - 1] == '\r') {
            return {HeadScan::State::malformed, 0};  // a CR not followed by LF
        }
    }
    scanned = end;
    // A head of exactly `limit` bytes has already returned complete above, so here its end would
    // lie beyond the limit.
    if (end >= limit) return {HeadScan::State::too_large, 0};
    return {};
}

HeadFault check_head_framing(std::string_view head) noexcept {
    std::size_t line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    const std::size_t last_space = request_line.rfind(' ');
    const std::string_view version =
        last_space == std::string_view::npos ? std::string_view() : request_line.substr(last_space + 1);

    bool transfer_encoding = false;
    bool lone_chunked = true;
    bool content_length = false;
    std::size_t hosts = 0;
    bool folded_after_coding = false;
    bool last_was_coding = false;
    while (line_end != std::string_view::npos) {
        head.remove_prefix(line_end + 2);
        line_end = head.find("\r\n");
        const std::string_view line = head.substr(0, line_end);
        if (line.empty()) break;
        if (line.front() == ' ' || line.front() == '\t') {
            // A folded continuation: the coding list would go on here.
            if (last_was_coding) folded_after_coding = true;
            // last_was_coding is left as it is, so a second folded line still belongs to the
            // coding field.
            continue;
        }
        const std::size_t colon = line.find(':');
        const std::string_view name = line.substr(0, colon);
        // Without a colon, npos + 1 would wrap to 0 and make the whole line the value.
        const std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        last_was_coding = ascii_iequals(name, "transfer-encoding");
        if (last_was_coding) {
            // Several fields form one list; two "chunked" fields would be chunked twice.
            lone_chunked = !transfer_encoding && is_lone_chunked(value);
            transfer_encoding = true;
        } else if (ascii_iequals(name, "content-length")) {
            content_length = true;
        } else if (ascii_iequals(name, "host")) {
            ++hosts;
        }
    }
    if (transfer_encoding) {
        // Reported before the coding itself is judged, so even a lone "chunked" fails beside a
        // length.
        if (content_length) return HeadFault::transfer_encoding_with_length;
        if (!lone_chunked || folded_after_coding || version != "HTTP/1.1") {
            return HeadFault::unsupported_transfer_encoding;
        }
    }
    if (version == "HTTP/1.1" && hosts != 1) return HeadFault::host_count;
    return HeadFault::none;
}

std::optional<std::string_view> absolute_form_authority(std::string_view target) noexcept {
    std::size_t scheme = 0;
    if (ascii_istarts_with(target, "http://")) {
        scheme = 7;
    } else if (ascii_istarts_with(target, "https://")) {
        scheme = 8;
    } else {
        return std::nullopt;
    }
    target.remove_prefix(scheme);
    return target.substr(0, target.find_first_of("/?#"));
}

}  // namespace zerlo
