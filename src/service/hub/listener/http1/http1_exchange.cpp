#include "service/hub/listener/http1/http1_exchange.h"

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <optional>
#include <utility>

#include "service/hub/listener/http1/http1_parser.h"
#include "service/hub/routes/http_reply.h"
#include "service/hub/listener/http1/request_head.h"
#include "service/hub/limits.h"

namespace zerlo {
namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

std::string_view fault_text(HeadFault fault) {
    switch (fault) {
        case HeadFault::unsupported_transfer_encoding: return UNSUPPORTED_TRANSFER_ENCODING_TEXT;
        case HeadFault::transfer_encoding_with_length: return TRANSFER_ENCODING_WITH_LENGTH_TEXT;
        case HeadFault::host_count: return HOST_COUNT_TEXT;
        case HeadFault::none: break;
    }
    return BAD_REQUEST_TEXT;
}

}  // namespace

Http1Exchange::Http1Exchange(RouteRunner runner, boost::beast::flat_buffer received, MemoryBudget& budget)
    : runner_(runner), in_(std::move(received)), body_memory_(budget), buffer_memory_(budget) {
    in_.max_size(HTTP1_INPUT_LIMIT);
}

Http1Exchange::~Http1Exchange() = default;

boost::asio::mutable_buffer Http1Exchange::prepare() {
    if (closing_ || waiting() || in_.size() >= HTTP1_INPUT_LIMIT) return {};
    return in_.prepare(std::min(READ_SIZE, HTTP1_INPUT_LIMIT - in_.size()));
}

void Http1Exchange::commit(std::size_t received) { in_.commit(received); }

bool Http1Exchange::body_pending() const noexcept { return !closing_ && !waiting() && parser_ && !parser_->is_done(); }

void Http1Exchange::process() {
    if (wait_ == Wait::memory && !retry_memory()) return;
    while (!closing_ && !waiting()) {
        if (!afford_buffers()) break;
        if (!parser_) {
            if (out_.size() >= UNSENT_LIMIT || out_.replies() >= UNSENT_REPLIES_LIMIT) break;
            if (!take_head()) break;
            route();
            if (closing_ || waiting()) break;
        }
        if (!parser_->is_done()) {
            feed_body();
            if (closing_ || waiting() || !parser_->is_done()) break;
        }
        if (std::exchange(answer_after_body_, false)) {
            answer(false);
            if (closing_ || waiting()) break;
        }
        if (!finish()) break;
        parser_.reset();
        body_memory_.reset();
    }
    // Only an endless chunk line can fill the input now: the head is bounded before this.
    if (!closing_ && !waiting() && in_.size() >= HTTP1_INPUT_LIMIT && out_.size() < UNSENT_LIMIT &&
        out_.replies() < UNSENT_REPLIES_LIMIT) {
        if (parser_) {
            body_failed(false, "chunk line too long");
        } else {
            refuse(431, REQUEST_HEADER_FIELDS_TOO_LARGE_TEXT);
        }
    }
}

// Takes the next request's head once all of it is in; refuses it when it cannot be served.
bool Http1Exchange::take_head() {
    const auto data = in_.cdata();
    const std::string_view input(static_cast<const char*>(data.data()), data.size());
    const HeadScan scan = scan_head(input, REQUEST_HEAD_LIMIT, scanned_);
    switch (scan.state) {
        case HeadScan::State::incomplete: return false;
        case HeadScan::State::too_large: refuse(431, REQUEST_HEADER_FIELDS_TOO_LARGE_TEXT); return false;
        case HeadScan::State::malformed: refuse(400, BAD_REQUEST_TEXT); return false;
        case HeadScan::State::complete: break;
    }
    scanned_ = 0;
    const std::string_view head = input.substr(0, scan.size);
    if (const HeadFault fault = check_head_framing(head); fault != HeadFault::none) {
        refuse(400, fault_text(fault));
        return false;
    }
    parser_ = std::make_unique<Http1Parser>();
    error_code ec;
    const std::size_t used = parser_->put(boost::asio::buffer(head.data(), head.size()), ec);
    if (ec || used != head.size() || !parser_->is_header_done()) {
        parser_.reset();
        refuse(400, BAD_REQUEST_TEXT);
        return false;
    }
    in_.consume(used);
    return true;
}

void Http1Exchange::route() {
    Http1Parser& request = *parser_;
    request.head_only = request.method == "HEAD";
    // In absolute form the target's authority stands in for Host.
    BrowserGuard guard = request.guard;
    if (const auto authority = absolute_form_authority(request.target)) {
        guard.field("host", *authority);
    } else {
        for (const std::string& host : request.hosts) guard.field("host", host);
    }
    std::optional<std::string_view> content_type;
    if (request.content_type) content_type = *request.content_type;
    request.route = route_request_head(RequestHead{request.method, request.target, content_type, guard.refused});
    // Only the head has been parsed yet: not done means a body follows.
    const bool has_body = !request.is_done();
    if (request.route.action == RouteAction::start) {
        if (request.content_length().value_or(0) > START_BODY_LIMIT) {
            queue(body_too_large_reply(), true);
            return;
        }
        begin_body();
        return;
    }
    // A body this route never reads is skipped, up to DISCARD_LIMIT. The reply says whether the
    // connection goes on after it: a client that waits before sending the body may send it or not,
    // and one announced over the limit is not read, so the connection closes after the reply. A
    // body in chunks is skipped before the reply, which then knows.
    const bool close = has_body && (request.expect_continue || request.content_length().value_or(0) > DISCARD_LIMIT);
    if (has_body && !close && !request.content_length()) {
        answer_after_body_ = true;
        return;
    }
    answer(close);
}

// The reply of a route that reads no body.
void Http1Exchange::answer(bool close) {
    Http1Parser& request = *parser_;
    if (runner_.logs != nullptr && request.route.action == RouteAction::logs) {
        wait_close_ = close;
        answer_logs();
        return;
    }
    if (runner_.defer_blocking && request.route.action == RouteAction::stop) {
        wait_ = Wait::action;
        wait_close_ = close;
        work_ = BlockingWork{RouteAction::stop, {}, {}};
        return;
    }
    const Reply reply = request.route.action == RouteAction::reply ? std::move(request.route.reply)
                                                                   : runner_.action(request.route.action);
    queue(reply, close);
}

// The start body is read only once the budget holds room for all of it (its declared length, or
// the limit when it comes in chunks): a body that has begun can always be finished.
bool Http1Exchange::begin_body() {
    Http1Parser& request = *parser_;
    const bool has_body = !request.is_done();
    const std::size_t expected =
        !has_body ? 0 : static_cast<std::size_t>(request.content_length().value_or(START_BODY_LIMIT));
    if (!body_memory_.resize(expected)) {
        short_of(expected - body_memory_.bytes(), expected);
        short_ = Short::body;
        return false;
    }
    request.body.reserve(expected);
    request.reading_body = true;
    // Ask for the body only when it will be read.
    if (request.expect_continue && request.version >= 11 && has_body) {
        out_.text().append("HTTP/1.1 100 Continue\r\n\r\n");
    }
    return true;
}

bool Http1Exchange::answer_logs() {
    std::size_t wanted = 0;
    std::optional<Reply> reply = runner_.logs(wanted);
    if (!reply) {
        short_of(wanted, wanted);
        short_ = Short::logs;
        return false;
    }
    queue(*reply, wait_close_);
    return true;
}

// What the connection's own buffers hold beyond the allowance is counted in the budget; while it
// cannot be, no further request is taken (the input stays in the socket).
bool Http1Exchange::afford_buffers() {
    if (in_.size() == 0 && in_.capacity() > CONNECTION_MEMORY_ALLOWANCE) in_.shrink_to_fit();
    const std::size_t held = in_.capacity() + out_.owned();
    const std::size_t over = held > CONNECTION_MEMORY_ALLOWANCE ? held - CONNECTION_MEMORY_ALLOWANCE : 0;
    if (buffer_memory_.resize(over)) return true;
    short_of(over - buffer_memory_.bytes(), over);
    short_ = Short::buffers;
    return false;
}

void Http1Exchange::short_of(std::size_t more, std::size_t total) {
    wait_ = Wait::memory;
    need_ = MemoryNeed{more, total};
}

// The paused step, again; true once it went through.
bool Http1Exchange::retry_memory() {
    wait_ = Wait::none;
    switch (short_) {
        case Short::body: return begin_body();
        case Short::logs: return answer_logs();
        case Short::buffers: return afford_buffers();
    }
    return false;
}

std::optional<MemoryNeed> Http1Exchange::memory_need() const noexcept {
    if (wait_ != Wait::memory) return std::nullopt;
    return need_;
}

void Http1Exchange::feed_body() {
    Http1Parser& request = *parser_;
    while (!request.is_done() && in_.size() > 0) {
        error_code ec;
        const std::size_t used = request.put(in_.data(), ec);
        in_.consume(used);
        if (ec == http::error::need_more) return;
        if (ec) {
            body_failed(request.too_large, ec.message());
            return;
        }
        if (used == 0) return;
    }
}

// False when the request's work was handed to the owner: the request ends at resume().
bool Http1Exchange::finish() {
    Http1Parser& request = *parser_;
    if (request.route.action == RouteAction::start) {
        if (runner_.defer_blocking) {
            wait_ = Wait::start;
            work_ = BlockingWork{RouteAction::start, std::move(request.body), request.route.pending};
            return false;
        }
        const Reply reply = runner_.start(request.body, request.route.pending);
        queue(reply, false);
    }
    if (!request.keep_alive()) closing_ = true;
    return true;
}

std::optional<BlockingWork> Http1Exchange::take_blocking_work() { return std::exchange(work_, std::nullopt); }

void Http1Exchange::resume(const Reply& reply) {
    const Wait was = std::exchange(wait_, Wait::none);
    if (was == Wait::action) {
        queue(reply, wait_close_);
    } else if (was == Wait::start) {
        queue(reply, false);
        if (!parser_->keep_alive()) closing_ = true;
        parser_.reset();
        body_memory_.reset();
    }
}

void Http1Exchange::abandon() {
    wait_ = Wait::none;
    work_.reset();
    parser_.reset();
    body_memory_.reset();
    closing_ = true;
}

void Http1Exchange::refuse(unsigned status, std::string_view text) {
    // Never reaches the routes: the server's own reply.
    append_http1_reply(out_.text(), static_reply(status, text), ConnectionHeader::close, false);
    closing_ = true;
}

void Http1Exchange::body_failed(bool too_large, std::string_view why) {
    Http1Parser& request = *parser_;
    std::string().swap(request.body);
    body_memory_.reset();
    if (std::exchange(answer_after_body_, false)) {
        // A skipped body in chunks: over the limit, the route's reply with the connection's end;
        // unreadable, the request's refusal.
        if (too_large) {
            answer(true);
        } else {
            queue(static_reply(400, BAD_REQUEST_TEXT), true);
        }
        return;
    }
    closing_ = true;
    if (request.route.action != RouteAction::start) return;  // its reply is already queued
    if (too_large) {
        queue(body_too_large_reply(), true);
    } else {
        queue(route_start_read_error(why, request.route.pending), true);
    }
}

void Http1Exchange::input_ended(std::string_view why) {
    // A start request cut off in its body still gets its refusal, if the socket can take it.
    if (parser_ && !closing_ && parser_->route.action == RouteAction::start && !parser_->is_done()) {
        queue(route_start_read_error(why, parser_->route.pending), true);
    }
    closing_ = true;
}

bool Http1Exchange::input_ended_short(std::size_t unread, std::string_view why) {
    if (wait_ != Wait::memory || short_ != Short::body || !parser_) return false;
    const auto left = parser_->content_length_remaining();
    if (!left || in_.size() + unread >= *left) return false;
    wait_ = Wait::none;
    input_ended(why);
    return true;
}

void Http1Exchange::queue(const Reply& reply, bool close) {
    const Http1Parser& request = *parser_;
    out_.reply_queued();
    ConnectionHeader connection = ConnectionHeader::none;
    if (close || !request.keep_alive()) {
        connection = ConnectionHeader::close;
        closing_ = true;
    } else if (request.version < 11) {
        connection = ConnectionHeader::keep_alive;
    }
    // A shared body (logs) is written from where it is, never copied.
    if (reply.shared && !request.head_only) {
        append_http1_head(out_.text(), reply, connection);
        out_.share(reply.shared);
        return;
    }
    append_http1_reply(out_.text(), reply, connection, request.head_only);
}

}  // namespace zerlo
