#include "service/hub/http1_session.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "service/hub/ascii.h"
#include "service/hub/cancellation.h"
#include "service/hub/http_reply.h"
#include "service/hub/routes.h"
#include "service/hub/runtime.h"

namespace zerlo {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using bstring_view = boost::beast::string_view;

// Room for a head at the limit plus the read that shows it is over the limit.
constexpr std::size_t INPUT_LIMIT = REQUEST_HEAD_LIMIT + 16384;
constexpr std::size_t READ_SIZE = 16384;
// A body that no route reads is skipped up to this size; a larger one ends the connection.
constexpr std::uint64_t DISCARD_LIMIT = std::uint64_t{1} << 20;
// How long a closing connection keeps draining what the client still sends, so that the reply
// is not lost to a reset.
constexpr std::chrono::seconds LINGER_TIME{2};
constexpr std::size_t LINGER_LIMIT = std::size_t{4} << 20;

// The request parser: keeps copies of the few head fields the routes look at and sends the body
// to a bounded string or nowhere.
class RequestParser final : public http::basic_parser<true> {
public:
    RequestParser() {
        header_limit(static_cast<std::uint32_t>(REQUEST_HEAD_LIMIT));
        body_limit(boost::none);  // bounded below, per route
    }

    // Copies: the parser consumes the request line and each field as soon as it is complete, so
    // a head split across reads outlives the bytes it was parsed from.
    std::string method;
    std::string target;
    int version = 11;
    std::optional<std::string> content_type;
    BrowserGuard guard;
    bool expect_continue = false;

    std::string* sink = nullptr;  // the start body; null: the body is skipped
    std::uint64_t discarded = 0;
    bool too_large = false;

private:
    void on_request_impl(http::verb, bstring_view method_text, bstring_view target_text, int http_version,
                         error_code&) override {
        method.assign(method_text.data(), method_text.size());
        target.assign(target_text.data(), target_text.size());
        version = http_version;
    }

    void on_response_impl(int, bstring_view, int, error_code&) override {}

    void on_field_impl(http::field name, bstring_view name_view, bstring_view value_view, error_code&) override {
        const std::string_view name_text(name_view.data(), name_view.size());
        const std::string_view value(value_view.data(), value_view.size());
        switch (name) {
            case http::field::content_type:
                if (!content_type) content_type.emplace(value);
                break;
            case http::field::expect:
                if (ascii_iequals(value, "100-continue")) expect_continue = true;
                break;
            case http::field::host:
            case http::field::origin:
            case http::field::sec_fetch_site:
                guard.field(name_text, value);
                break;
            default:
                break;
        }
    }

    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

    std::size_t on_body_impl(bstring_view body_view, error_code& ec) override {
        const std::string_view body(body_view.data(), body_view.size());
        if (sink != nullptr) {
            if (body.size() > START_BODY_LIMIT - sink->size()) {
                too_large = true;
                ec = http::error::body_limit;
                return 0;
            }
            sink->append(body);
            return body.size();
        }
        discarded += body.size();
        if (discarded > DISCARD_LIMIT) ec = http::error::body_limit;
        return body.size();
    }

    void on_chunk_header_impl(std::uint64_t, bstring_view, error_code&) override {}

    std::size_t on_chunk_body_impl(std::uint64_t, bstring_view body, error_code& ec) override {
        return on_body_impl(body, ec);
    }

    void on_finish_impl(error_code&) override {}
};

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, boost::beast::flat_buffer received)
        : socket_(std::move(socket)), in_(std::move(received)) {
        in_.max_size(INPUT_LIMIT);
#ifndef _WIN32
        // Replies are first written straight away; only what the socket cannot take waits.
        error_code ignored;
        socket_.non_blocking(true, ignored);
#endif
    }

    void run() { process(); }

private:
    // Answers every request the input holds, then writes the replies in one go or reads more.
    void process() {
        while (!closing_ && !waiting_) {
            if (!parser_) {
                parser_.emplace();
                routed_ = false;
            }
            RequestParser& parser = *parser_;
            if (!parser.is_done()) {
                if (in_.size() == 0) break;
                error_code ec;
                const std::size_t used = parser.put(in_.data(), ec);
                in_.consume(used);
                if (ec == http::error::need_more) break;
                if (ec) {
                    parse_failed(ec);
                    break;
                }
            }
            if (parser.is_header_done() && !routed_) route();
            if (closing_ || waiting_) break;
            if (parser.is_done()) {
                finish();
                parser_.reset();
            }
        }
        if (waiting_) {
            return;  // the handler's reply resumes the connection
        } else if (!out_.empty()) {
            write();
        } else if (closing_) {
            linger_close();
        } else {
            read();
        }
    }

    void route() {
        RequestParser& parser = *parser_;
        routed_ = true;
        head_only_ = parser.method == "HEAD";
        std::optional<std::string_view> content_type;
        if (parser.content_type) content_type = *parser.content_type;
        const RequestHead head{parser.method, parser.target, content_type, parser.guard.refused};
        route_ = route_head(head);
        const bool has_body = parser.chunked() || parser.content_length().value_or(0) > 0;
        if (route_.action == RouteAction::start) {
            if (parser.content_length().value_or(0) > START_BODY_LIMIT) {
                queue(body_too_large_reply(), ConnectionHeader::close);
                closing_ = true;
                return;
            }
            body_.clear();
            parser.sink = &body_;
            // Ask for the body only when it will be read.
            if (parser.expect_continue && parser.version >= 11 && !parser.is_done()) {
                out_.append("HTTP/1.1 100 Continue\r\n\r\n");
            }
            return;
        }
        // The client waits before sending a body it may never send: the connection cannot be
        // reused.
        const bool close_now = has_body && !parser.is_done() && parser.expect_continue;
        const ConnectionHeader header = close_now ? ConnectionHeader::close : connection_header();
        if (route_.action == RouteAction::stop) {
            run_blocking_handler([] { return run_action(RouteAction::stop); }, header);
        } else {
            queue(route_.action == RouteAction::reply ? std::move(route_.reply) : run_action(route_.action), header);
        }
        if (close_now) closing_ = true;
    }

    void finish() {
        if (route_.action == RouteAction::start) {
            parser_->sink = nullptr;
            run_blocking_handler([body = std::move(body_), pending = route_.pending] { return route_start_body(body, pending); },
                                 connection_header());
            body_ = std::string();
        }
        if (!parser_->keep_alive()) closing_ = true;
    }

    // Runs a handler that blocks (start, stop) on the blocking pool. Until its reply is queued
    // the connection reads and answers nothing more, so replies keep the order of the requests;
    // a client that goes away meanwhile cancels the handler's long steps.
    template <class Handler>
    void run_blocking_handler(Handler handler, ConnectionHeader header) {
        waiting_ = true;
        auto cancellation = std::make_shared<Cancellation>();
        cancellation->socket = static_cast<std::intptr_t>(socket_.native_handle());
        run_blocking([self = shared_from_this(), handler = std::move(handler), cancellation, header]() mutable {
            Reply reply = [&] {
                const CancellationScope scope(std::move(cancellation));
                return handler();
            }();
            asio::post(self->socket_.get_executor(), [self, reply = std::move(reply), header] {
                self->waiting_ = false;
                self->queue(reply, header);
                self->process();
            });
        });
    }

    ConnectionHeader connection_header() const {
        if (!parser_->keep_alive()) return ConnectionHeader::close;
        return parser_->version < 11 ? ConnectionHeader::keep_alive : ConnectionHeader::none;
    }

    void queue(const Reply& reply, ConnectionHeader connection) {
        append_http1_reply(out_, reply, connection, head_only_);
    }

    void parse_failed(const error_code& ec) {
        RequestParser& parser = *parser_;
        closing_ = true;
        if (!parser.is_header_done()) {
            // Never reaches the routes: the server's own reply.
            const bool too_big = ec == http::error::header_limit || ec == http::error::buffer_overflow;
            head_only_ = false;
            queue(too_big ? fixed_reply(431, "Request Header Fields Too Large") : fixed_reply(400, "Bad Request"),
                  ConnectionHeader::close);
            return;
        }
        if (!routed_ || route_.action != RouteAction::start) return;  // reply already queued
        if (parser.too_large) {
            queue(body_too_large_reply(), ConnectionHeader::close);
        } else {
            queue(route_start_read_error(ec.message(), route_.pending), ConnectionHeader::close);
        }
    }

    void read() {
        if (in_.size() >= INPUT_LIMIT) {
            parse_failed(http::error::header_limit);
            process();
            return;
        }
        const std::size_t room = std::min(READ_SIZE, INPUT_LIMIT - in_.size());
        socket_.async_read_some(in_.prepare(room), [self = shared_from_this()](const error_code& ec, std::size_t n) {
            if (ec) {
                self->read_failed(ec);
                return;
            }
            self->in_.commit(n);
            self->process();
        });
    }

    void read_failed(const error_code& ec) {
        // A start request cut off in its body still gets its refusal, if the socket can take it.
        if (parser_ && routed_ && route_.action == RouteAction::start && !parser_->is_done()) {
            closing_ = true;
            queue(route_start_read_error(ec.message(), route_.pending), ConnectionHeader::close);
            write();
            return;
        }
        error_code ignored;
        socket_.close(ignored);
    }

    void write() {
        error_code ec;
#ifdef _WIN32
        // Overlapped sockets: every write goes through the completion port.
        const std::size_t written = 0;
        ec = asio::error::would_block;
#else
        const std::size_t written = socket_.write_some(asio::buffer(out_), ec);
#endif
        if (!ec && written == out_.size()) {
            written_all();
            return;
        }
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
            error_code ignored;
            socket_.close(ignored);
            return;
        }
        out_.erase(0, ec ? 0 : written);
        asio::async_write(socket_, asio::buffer(out_), [self = shared_from_this()](const error_code& error, std::size_t) {
            if (error) {
                error_code ignored;
                self->socket_.close(ignored);
                return;
            }
            self->written_all();
        });
    }

    void written_all() {
        if (out_.capacity() > 65536) {
            std::string().swap(out_);
        } else {
            out_.clear();
        }
        if (closing_) {
            linger_close();
        } else {
            process();
        }
    }

    // Half-close, then drain the client's remaining bytes for a short while before closing.
    void linger_close() {
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        strand_.emplace(asio::make_strand(socket_.get_executor()));
        timer_.emplace(*strand_);
        timer_->expires_after(LINGER_TIME);
        timer_->async_wait(asio::bind_executor(*strand_, [self = shared_from_this()](const error_code& ec) {
            if (ec) return;
            error_code ignored_error;
            self->socket_.close(ignored_error);
        }));
        drain();
    }

    void drain() {
        in_.clear();
        socket_.async_read_some(in_.prepare(READ_SIZE),
                                asio::bind_executor(*strand_, [self = shared_from_this()](const error_code& ec, std::size_t n) {
                                    self->drained_ += n;
                                    if (ec || self->drained_ > LINGER_LIMIT) {
                                        self->timer_->cancel();
                                        error_code ignored;
                                        self->socket_.close(ignored);
                                        return;
                                    }
                                    self->drain();
                                }));
    }

    tcp::socket socket_;
    boost::beast::flat_buffer in_;
    std::string out_;
    std::optional<RequestParser> parser_;
    bool routed_ = false;
    bool head_only_ = false;
    bool closing_ = false;
    bool waiting_ = false;  // a blocking handler runs for the current request
    HeadRoute route_;
    std::string body_;
    std::optional<asio::strand<tcp::socket::executor_type>> strand_;
    std::optional<asio::steady_timer> timer_;
    std::size_t drained_ = 0;
};

}  // namespace

void start_http1_session(tcp::socket socket, boost::beast::flat_buffer received) {
    std::make_shared<Session>(std::move(socket), std::move(received))->run();
}

}  // namespace zerlo
