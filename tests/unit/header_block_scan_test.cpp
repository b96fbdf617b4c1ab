// The layout of header blocks read ahead of the decoder: only a name or value longer than the
// decoder takes is flagged, however the block is framed, padded and split over reads.
#include "service/hub/listener/http2/header_block_scan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "service/hub/limits.h"

namespace zerlo {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t HEADERS = 0x1;
constexpr std::uint8_t CONTINUATION = 0x9;
constexpr std::uint8_t PADDED = 0x8;
constexpr std::uint8_t PRIORITY = 0x20;

// An HPACK integer with an N-bit prefix after `first`'s high bits.
Bytes integer(std::uint8_t first, unsigned prefix_bits, std::uint64_t value) {
    const std::uint64_t max = (1u << prefix_bits) - 1;
    if (value < max) return {static_cast<std::uint8_t>(first | value)};
    Bytes out{static_cast<std::uint8_t>(first | max)};
    value -= max;
    while (value >= 128) {
        out.push_back(static_cast<std::uint8_t>(0x80 | (value & 0x7F)));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
    return out;
}

Bytes string_of(std::size_t size, bool huffman = false) {
    Bytes out = integer(huffman ? 0x80 : 0x00, 7, size);
    out.insert(out.end(), size, 'a');
    return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A literal field with a new name (without indexing) and one with an indexed name.
Bytes new_name_field(std::size_t name, std::size_t value) { return Bytes{0x00} + string_of(name) + string_of(value); }
Bytes indexed_name_field(std::uint64_t index, std::size_t value, bool huffman = false) {
    return integer(0x40, 6, index) + string_of(value, huffman);
}

struct Frame {
    std::uint8_t type;
    std::uint8_t flags;
    Bytes payload;
};

// The frames fed in reads of `read` bytes; whether the scan still accepts.
bool scan(const std::vector<Frame>& frames, std::size_t read) {
    HeaderBlockScan scan;
    for (const Frame& frame : frames) {
        scan.frame_begins(frame.type, frame.flags, frame.payload.size());
        for (std::size_t at = 0; at < frame.payload.size(); at += read) {
            if (!scan.feed(frame.payload.data() + at, std::min(read, frame.payload.size() - at))) return false;
        }
    }
    return true;
}

// HEADERS with padding and priority around the block: `pad` bytes of 0xFF (which would read as
// a long integer if taken for the block).
Frame padded_headers(const Bytes& block, std::uint8_t pad) {
    Bytes payload{pad, 0, 0, 0, 1, 16};
    payload = payload + block;
    payload.insert(payload.end(), pad, 0xFF);
    return Frame{HEADERS, PADDED | PRIORITY, payload};
}

const std::size_t LIMIT = H2_MAX_FIELD_ENCODED;

struct ScanCase {
    const char* name;
    std::vector<Frame> frames;
    bool accepted;
};

std::vector<ScanCase> scan_cases() {
    const Bytes table_refs = Bytes{0x82, 0x86, 0x84} + integer(0x80, 7, 62) + integer(0x80, 7, 300);
    const Bytes size_update = integer(0x20, 5, 4096);
    const Bytes big = indexed_name_field(58, LIMIT);  // user-agent, a value at the bound
    const Bytes too_big = indexed_name_field(58, LIMIT + 1, true);
    return {
        {"indexed_fields", {{HEADERS, 0, table_refs}}, true},
        {"value_at_the_bound", {{HEADERS, 0, size_update + big}}, true},
        {"value_over_the_bound", {{HEADERS, 0, table_refs + too_big}}, false},
        {"new_name_over_the_bound", {{HEADERS, 0, new_name_field(LIMIT + 1, 1)}}, false},
        {"name_then_value_over", {{HEADERS, 0, new_name_field(10, 0) + new_name_field(10, LIMIT + 1)}}, false},
        {"name_index_past_its_prefix", {{HEADERS, 0, indexed_name_field(70, 10) + too_big}}, false},
        {"never_indexed", {{HEADERS, 0, Bytes{0x10} + string_of(5) + string_of(LIMIT + 1)}}, false},
        {"padding_and_priority_skipped", {padded_headers(table_refs + big, 200)}, true},
        {"over_after_padding", {padded_headers(table_refs, 200), {CONTINUATION, 0, too_big}}, false},
        {"over_in_a_continuation", {{HEADERS, 0, table_refs}, {CONTINUATION, 0, too_big}}, false},
        // Other frames' bytes are not read as a block, however they look.
        {"data_frame", {{0x0, 0, Bytes(70000, 0x7F)}, {HEADERS, 0, table_refs}}, true},
        // A long value split over frames of 1 KB.
        {"long_value_in_continuations",
         [&] {
             const Bytes block = table_refs + big + big;
             std::vector<Frame> frames;
             for (std::size_t at = 0; at < block.size(); at += 1024) {
                 frames.push_back(Frame{at == 0 ? HEADERS : CONTINUATION, 0,
                                        Bytes(block.begin() + at, block.begin() + std::min(block.size(), at + 1024))});
             }
             return frames;
         }(),
         true},
    };
}

TEST(HeaderBlockScan, FlagsOnlyStringsTheDecoderCannotTake) {
    for (const ScanCase& c : scan_cases()) {
        for (const std::size_t read : {std::size_t{1}, std::size_t{7}, std::size_t{16384}}) {
            EXPECT_EQ(scan(c.frames, read), c.accepted) << c.name << ", reads of " << read;
        }
    }
}

}  // namespace
}  // namespace zerlo
