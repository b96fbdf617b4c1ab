#include "service/hub/listener/http_connection.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string_view>

#include "service/hub/listener/connection_deadline.h"
#include "service/hub/listener/http1_session.h"
#include "service/hub/listener/http2_session.h"
#include "service/hub/limits.h"

namespace zerlo {
namespace {

using boost::system::error_code;

// Reads until the first bytes show the protocol: the whole HTTP/2 preface, or a byte that
// departs from it.
// Its read and its deadline run on one strand.
class ProtocolDetector : public std::enable_shared_from_this<ProtocolDetector> {
public:
    ProtocolDetector(boost::asio::ip::tcp::socket socket, ConnectionTicket ticket)
        : socket_(std::move(socket)),
          strand_(boost::asio::make_strand(socket_.get_executor())),
          deadline_(strand_),
          ticket_(std::move(ticket)) {}

    void start() {
        boost::asio::dispatch(strand_, [self = shared_from_this()] {
            const std::weak_ptr<ProtocolDetector> weak = self;
            self->deadline_.bind(weak, [weak] {
                if (auto detector = weak.lock()) detector->close();
            });
            self->ticket_.set_closer([weak] {
                if (auto detector = weak.lock())
                    boost::asio::post(detector->strand_, [detector] { detector->close(); });
            });
            // Nothing sent yet: the connection is idle.
            self->deadline_.set(std::chrono::steady_clock::now() + IDLE_TIMEOUT);
            self->read();
        });
    }

private:
    void read() {
        socket_.async_read_some(
            buffer_.prepare(READ_SIZE),
            boost::asio::bind_executor(strand_, [self = shared_from_this()](const error_code& ec, std::size_t n) {
                if (ec) {
                    self->deadline_.set(std::nullopt);  // the socket closes with the detector
                    return;
                }
                if (self->buffer_.size() == 0) self->first_byte();
                self->buffer_.commit(n);
                self->decide();
            }));
    }

    // The head (or the HTTP/2 preface) has begun: it must be complete in time.
    void first_byte() {
        first_byte_ = std::chrono::steady_clock::now();
        ticket_.mark(Activity::receiving, first_byte_);
        deadline_.set(first_byte_ + HEAD_TIMEOUT);
    }

    void close() {
        if (handed_over_) return;
        error_code ignored;
        socket_.close(ignored);
    }

    void decide() {
        const auto data = buffer_.cdata();
        const std::string_view received(static_cast<const char*>(data.data()), data.size());
        const std::string_view preface(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN);
        const std::size_t compared = std::min(received.size(), preface.size());
        if (received.substr(0, compared) != preface.substr(0, compared)) {
            hand_over();
            start_http1_session(std::move(socket_), std::move(buffer_), first_byte_, std::move(ticket_));
        } else if (compared == preface.size()) {
            hand_over();
            start_http2_session(std::move(socket_), received, first_byte_, std::move(ticket_));
        } else {
            read();
        }
    }

    void hand_over() {
        handed_over_ = true;
        deadline_.set(std::nullopt);
    }

    boost::asio::ip::tcp::socket socket_;
    boost::asio::strand<boost::asio::ip::tcp::socket::executor_type> strand_;
    ConnectionDeadline deadline_;
    ConnectionTicket ticket_;
    boost::beast::flat_buffer buffer_;
    std::chrono::steady_clock::time_point first_byte_;
    bool handed_over_ = false;
};

}  // namespace

void start_http_connection(boost::asio::ip::tcp::socket socket, ConnectionTicket ticket) {
    std::make_shared<ProtocolDetector>(std::move(socket), std::move(ticket))->start();
}

}  // namespace zerlo
