// Fuzzes the HTTP/2 protocol of a connection: after the preface, the fuzzer's bytes are the
// client's frames, arriving in reads it chooses. Dispatched route work is answered between reads,
// as the runtime would. Besides the sanitizers, it checks that what the server sends is a clean
// sequence of whole frames within the frame size it announced.
#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_split.h"
#include "service/hub/listener/http2/http2_exchange.h"

namespace {

using zerlo::Http2Exchange;
using zerlo::Http2Stream;

void require(bool condition) {
    if (!condition) std::abort();
}

// The server's frames: whole, of a known type, no larger than 16 KiB (its own frame size).
void check_frames(std::string_view sent) {
    while (!sent.empty()) {
        require(sent.size() >= 9);
        const auto* header = reinterpret_cast<const unsigned char*>(sent.data());
        const std::size_t length = std::size_t{header[0]} << 16 | std::size_t{header[1]} << 8 | header[2];
        require(length <= 16384);
        require(header[3] <= 0x9);
        require(sent.size() >= 9 + length);
        sent.remove_prefix(9 + length);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    zerlo::fuzz::ReadSplit split(data[0]);
    std::string input(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN);
    input.append(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::vector<std::shared_ptr<Http2Stream>> work;
    Http2Exchange exchange([&work](std::shared_ptr<Http2Stream> stream) { work.push_back(std::move(stream)); });
    require(exchange.open());
    std::string sent;
    std::size_t at = 0;
    while (at < input.size() && !exchange.terminating() && exchange.wants_read()) {
        const std::size_t piece = std::min(split.next(16384), input.size() - at);
        exchange.receive(reinterpret_cast<const std::uint8_t*>(input.data()) + at, piece);
        at += piece;
        for (auto& stream : work) {
            exchange.complete(*stream, stream->route.action == zerlo::RouteAction::start
                                           ? zerlo::route_start_body(stream->body, stream->route.pending)
                                           : zerlo::run_action(stream->route.action));
        }
        work.clear();
        std::string out;
        do {
            out.clear();
            exchange.send(out, 65536);
            sent += out;
        } while (!out.empty() && sent.size() < (std::size_t{64} << 20));
    }
    check_frames(sent);
    return 0;
}
