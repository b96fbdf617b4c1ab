/*
 * Sorts a new connection into HTTP/1 or HTTP/2 by its first bytes. Reads gather in one buffer
 * until the comparison with the preface is settled, then the socket and the bytes already read
 * pass to the matching session.
 */
#include "service/hub/http_connection.h"

#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <memory>
#include <string_view>

#include "service/hub/http1_session.h"
#include "service/hub/http2_session.h"

namespace zerlo {
namespace {

using boost::system::error_code;

// Reads until the first bytes show the protocol: the whole HTTP/2 preface, or a byte that
// departs from it.
class ProtocolDetector : public std::enable_shared_from_this<ProtocolDetector> {
public:
    explicit ProtocolDetector(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

    void read() {
        // The captured pointer is what keeps the detector alive between reads, so it must already
        // be owned by a shared_ptr.
        socket_.async_read_some(buffer_.prepare(16384), [self = shared_from_this()](const error_code& ec, std::size_t n) {
            if (ec) return;  // the socket closes with the detector
            self->buffer_.commit(n);
            self->decide();
        });
    }

private:
    void decide() {
        const auto data = buffer_.cdata();
        const std::string_view received(static_cast<const char*>(data.data()), data.size());
        // Only the bytes present are compared: "PRI" matches so far and reads on, "POST" differs
        // at its second byte and goes to HTTP/1.
        const std::size_t compared = std::min(received.size(), HTTP2_PREFACE.size());
        if (received.substr(0, compared) != HTTP2_PREFACE.substr(0, compared)) {
            start_http1_session(std::move(socket_), std::move(buffer_));
        } else if (compared == HTTP2_PREFACE.size()) {
            // received points into buffer_, which is freed with the detector.
            start_http2_session(std::move(socket_), received);
        } else {
            read();
        }
    }

    boost::asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
};

}  // namespace

void start_http_connection(boost::asio::ip::tcp::socket socket) {
    std::make_shared<ProtocolDetector>(std::move(socket))->read();
}

}  // namespace zerlo
