/*
 * Sniffs the first bytes of an accepted socket and hands the connection to an HTTP/1 or HTTP/2
 * session. A short-lived detector owns the connection, and reading and deciding alternate until
 * the bytes settle the question. The work begins on the connection's executor, and read
 * completions are bound to it too. Whichever session is chosen gets the connection, the bytes
 * already read and the time of the first one, so nothing is read twice.
 */
#include "service/hub/listener/http_connection.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string_view>

#include "service/hub/listener/connection/connection.h"
#include "service/hub/listener/http1/http1_session.h"
#include "service/hub/listener/http2/http2_session.h"
#include "service/hub/limits.h"

namespace zerlo {
namespace {

using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Reads until the first bytes show the protocol: the whole HTTP/2 preface, or a byte that
// departs from it. Then the connection goes to its session.
class ProtocolDetector : public std::enable_shared_from_this<ProtocolDetector> {
public:
    explicit ProtocolDetector(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}

    void start() {
        boost::asio::dispatch(connection_->executor(), [self = shared_from_this()] {
            // Whatever ends the detector's wait, nothing has been asked yet: the connection closes.
            self->connection_->bind(self, [self = std::weak_ptr(self)](Phase, Ending) {
                // Weak, because the detector owns the connection: a callback kept there with a
                // strong pointer would hold both alive in a cycle.
                if (auto detector = self.lock()) detector->connection_->close();
            });
            self->connection_->enter(Phase::opening, Clock::now());
            self->read();
        });
    }

private:
    void read() {
        connection_->socket().async_read_some(
            buffer_.prepare(READ_SIZE),
            boost::asio::bind_executor(connection_->executor(),
                                       [self = shared_from_this()](const error_code& ec, std::size_t n) {
                                           // The wait may have closed the connection while a
                                           // successful read was already queued, so a read without
                                           // error is not enough to go on.
                                           if (ec || self->connection_->closed()) {
                                               self->connection_->close();
                                               return;
                                           }
                                           // The head (or the HTTP/2 preface) has begun: it must be complete in time.
                                           if (self->buffer_.size() == 0) {
                                               // This runs before the commit below, so the size is
                                               // still zero on the first read only. Later reads of
                                               // a slowly sent preface neither move the time nor
                                               // restart the head's phase.
                                               self->first_byte_ = Clock::now();
                                               self->connection_->received(self->first_byte_);
                                               self->connection_->enter(Phase::head, self->first_byte_);
                                           }
                                           self->buffer_.commit(n);
                                           self->decide();
                                       }));
    }

    void decide() {
        const auto data = buffer_.cdata();
        const std::string_view received(static_cast<const char*>(data.data()), data.size());
        const std::string_view preface(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN);
        // Only the part both have is compared. "PRI" matches so far and needs another read; "POST"
        // departs at its second byte and is HTTP/1; 30 bytes starting with the 24-byte preface are
        // HTTP/2, the 6 extra ones passed on with it.
        const std::size_t compared = std::min(received.size(), preface.size());
        if (received.substr(0, compared) != preface.substr(0, compared)) {
            start_http1_session(std::move(connection_), std::move(buffer_), first_byte_);
        } else if (compared == preface.size()) {
            // The view points into this detector's buffer, which is not moved along, so it is
            // valid only while the detector lives.
            start_http2_session(std::move(connection_), received, first_byte_);
        } else {
            read();
        }
    }

    // Empty once a session has been started; no further read is issued after that.
    std::unique_ptr<Connection> connection_;
    boost::beast::flat_buffer buffer_;
    Clock::time_point first_byte_;
};

}  // namespace

void start_http_connection(boost::asio::ip::tcp::socket socket, ConnectionTicket ticket) {
    auto connection = std::make_unique<Connection>(std::move(socket), std::move(ticket));
    // No one keeps this pointer: the dispatched handler, then each pending read, holds the
    // detector alive.
    std::make_shared<ProtocolDetector>(std::move(connection))->start();
}

}  // namespace zerlo
