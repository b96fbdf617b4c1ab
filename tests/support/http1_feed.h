#pragma once
// Feeds bytes to an HTTP/1 exchange as the session does, for the unit tests and the fuzz target:
// reads of the sizes the caller picks, after each read the replies written so far taken away
// (which lets requests waiting behind them go on), then the end of the stream.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "service/hub/listener/http1/http1_exchange.h"

namespace zerlo::test_support {

struct Http1Fed {
    std::string sent;      // every byte the exchange wrote
    bool stalled = false;  // it offered no room for input before it was closing
};

// next_read(at, room): the size of the read that delivers input[at...]; it is cut to the room
// the exchange offers and to what is left.
template <class NextRead>
Http1Fed feed_http1(Http1Exchange& exchange, std::string_view input, NextRead next_read) {
    Http1Fed fed;
    std::size_t at = 0;
    while (at < input.size() && !exchange.closing()) {
        const auto room = exchange.prepare();
        if (room.size() == 0) {
            fed.stalled = true;
            break;
        }
        const std::size_t size = std::min({next_read(at, room.size()), room.size(), input.size() - at});
        std::memcpy(room.data(), input.data() + at, size);
        exchange.commit(size);
        at += size;
        for (;;) {
            exchange.process();
            if (exchange.output().empty()) break;
            fed.sent += exchange.output().flat();
            exchange.output().clear();
        }
    }
    if (!exchange.closing()) exchange.input_ended("end of stream");
    fed.sent += exchange.output().flat();
    return fed;
}

}  // namespace zerlo::test_support
