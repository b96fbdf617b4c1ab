// When a request counts as cancelled: its flag, or (for HTTP/1) its client closing the socket.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <fstream>
#include <memory>

#include "service/hub/admission/admission.h"
#include "service/hub/runtime/cancellation.h"
#include "test_support.h"

namespace zerlo {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Two connected TCP sockets within one process. The context comes first because the acceptor and
// the sockets are built on it and must be destroyed before it. Port 0 lets the system pick a free
// port, which the client then reads from the acceptor.
struct LoopbackPair {
    asio::io_context context;
    tcp::acceptor acceptor{context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    tcp::socket client{context};
    tcp::socket server{context};

    LoopbackPair() {
        // Connecting before accepting does not deadlock on this single thread: the acceptor
        // already listens once constructed, and the system completes the connection in its
        // backlog.
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
    }
    std::intptr_t server_socket() { return static_cast<std::intptr_t>(server.native_handle()); }
};

TEST(Cancellation, ClientGoneOnlyWhenThePeerClosed) {
    {
        LoopbackPair pair;
        EXPECT_FALSE(client_gone(pair.server_socket()));
        asio::write(pair.client, asio::buffer(std::string("GET /ping HTTP/1.1\r\n")));
        // Even on loopback the bytes may take a moment to arrive, so the test waits until they can
        // be read before it asks again.
        EXPECT_TRUE(test::eventually([&] { return pair.server.available() > 0; }));
        EXPECT_FALSE(client_gone(pair.server_socket())) << "unread requests are no end";
        pair.client.close();
        // Whatever it still sent is read first; the end shows behind it.
        std::string unread(pair.server.available(), '\0');
        // Reads exactly the bytes that were available, so the read neither blocks nor runs into
        // the end of the stream itself.
        asio::read(pair.server, asio::buffer(unread));
        EXPECT_TRUE(test::eventually([&] { return client_gone(pair.server_socket()); }));
    }
    {
        LoopbackPair pair;
        pair.client.set_option(asio::socket_base::linger(true, 0));  // closes with a reset
        pair.client.close();
        EXPECT_TRUE(test::eventually([&] { return client_gone(pair.server_socket()); }));
    }
}

TEST(Cancellation, FlagAndScopeDecide) {
    EXPECT_FALSE(request_cancelled()) << "no scope: never cancelled";
    auto cancellation = std::make_shared<Cancellation>();
    {
        const CancellationScope scope(cancellation);
        EXPECT_FALSE(request_cancelled());
        cancellation->requested = true;
        EXPECT_TRUE(request_cancelled());
    }
    // The flag is still set, but the scope that tied it to this code has ended, so it no longer
    // counts.
    EXPECT_FALSE(request_cancelled());

    // A closed client is seen within a bounded number of checks.
    LoopbackPair pair;
    auto watched = std::make_shared<Cancellation>();
    watched->socket = pair.server_socket();
    const CancellationScope scope(watched);
    pair.client.close();
    EXPECT_TRUE(test::eventually([] {
        // One attempt makes up to 1000 checks, as a single check need not look at the socket.
        for (int i = 0; i < 1000; ++i)
            if (request_cancelled()) return true;
        return false;
    }));
    // The test never sets this flag: the check that found the client gone did.
    EXPECT_TRUE(watched->requested);
}

// Hashing gives up at the next chunk once cancelled, whatever the file's size.
TEST(Cancellation, HashingStopsWhenCancelled) {
    const std::string name = ::testing::TempDir() + "cancelled_hash.bin";
    std::ofstream(name, std::ios::binary | std::ios::trunc) << std::string(3 * HASH_CHUNK_SIZE, 'x');
    auto file = open_admitted_file(name);
    ASSERT_TRUE(file);
    auto cancellation = std::make_shared<Cancellation>();
    cancellation->requested = true;
    const CancellationScope scope(cancellation);
    // The flag was set before hashing began, so even a readable file of three chunks yields no
    // digest, not the digest of a part.
    EXPECT_EQ(file_sha256_hex(*file), std::nullopt);
}

}  // namespace
}  // namespace zerlo
