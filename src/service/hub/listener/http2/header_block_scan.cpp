/*
 * Walks HTTP/2 header blocks without decoding them, to stop at a string whose declared encoded
 * length exceeds H2_MAX_FIELD_ENCODED before its bytes are gone through. frame_begins must precede
 * the frame's payload, which feed strips of pad length, priority and padding and runs through a
 * small state machine for HPACK fields. That state outlives both a feed and a frame, so a block
 * may be split anywhere. Once a string is too long, feed keeps returning false.
 */
#include "service/hub/listener/http2/header_block_scan.h"

#include <algorithm>

#include "service/hub/limits.h"

namespace zerlo {
namespace {

constexpr std::uint8_t HEADERS_FRAME = 0x1;
constexpr std::uint8_t CONTINUATION_FRAME = 0x9;
constexpr std::uint8_t FLAG_PADDED = 0x8;
constexpr std::uint8_t FLAG_PRIORITY = 0x20;
constexpr std::size_t PRIORITY_SIZE = 5;
// Past this many 7-bit groups a length is beyond any bound (and the decoder refuses it anyway).
constexpr unsigned LENGTH_SHIFT_LIMIT = 35;

}  // namespace

void HeaderBlockScan::frame_begins(std::uint8_t type, std::uint8_t flags, std::size_t length) noexcept {
    frame_left_ = length;
    padding_ = 0;
    priority_left_ = 0;
    // Only the frame's layout is set anew: a string or integer cut off by the previous frame goes
    // on in this one.
    if (type == CONTINUATION_FRAME) {
        part_ = Part::fragment;
        return;
    }
    if (type != HEADERS_FRAME) {
        part_ = Part::none;
        return;
    }
    // A new block: whatever the last one left unfinished is the decoder's to judge.
    state_ = State::representation;
    strings_ = 0;
    priority_left_ = (flags & FLAG_PRIORITY) != 0 ? PRIORITY_SIZE : 0;
    if ((flags & FLAG_PADDED) != 0) {
        part_ = Part::pad_length;
    } else {
        part_ = priority_left_ > 0 ? Part::priority : Part::fragment;
    }
}

bool HeaderBlockScan::feed(const std::uint8_t* data, std::size_t size) noexcept {
    if (part_ == Part::none) return !too_long_;  // not a header frame
    for (std::size_t at = 0; at < size && !too_long_; ++at) {
        const std::uint8_t byte = data[at];
        // `left` still counts this byte, as the padding test and the run below need. The feeds of
        // a frame must not exceed its length, or frame_left_ would wrap.
        const std::size_t left = frame_left_--;
        switch (part_) {
            case Part::none: break;
            case Part::pad_length:
                padding_ = byte;
                part_ = priority_left_ > 0 ? Part::priority : Part::fragment;
                continue;
            case Part::priority:
                if (--priority_left_ == 0) part_ = Part::fragment;
                continue;
            case Part::fragment:
                // With a pad length of 3, `left` is 3, 2 and 1 for the frame's last three bytes,
                // which are skipped.
                if (left <= padding_) continue;  // the padding at the frame's end
                break;
        }
        switch (state_) {
            case State::representation: representation(byte); break;
            case State::integer:
                if ((byte & 0x80) == 0) {
                    state_ = length_next_ ? State::string_length : State::representation;
                    length_next_ = false;
                }
                break;
            case State::string_length:
                if (shift_ == 0) {
                    string_begins(byte);
                    break;
                }
                // Groups come lowest first and add to the prefix's 127: the bytes 0x7F, 0x80, 0x01
                // give 127 + 0 + (1 << 7) = 255.
                length_ += std::uint64_t{byte & 0x7Fu} << (shift_ - 7);
                shift_ += 7;
                if ((byte & 0x80) == 0) {
                    string_length_done();
                } else if (shift_ > LENGTH_SHIFT_LIMIT) {
                    // Reached when a fifth continuation byte still has its top bit set, as shift_
                    // is then 42.
                    too_long_ = true;
                }
                break;
            case State::string_bytes: {
                // The string's bytes in this frame and this feed at once, this one among them.
                const std::size_t run = static_cast<std::size_t>(
                    std::min<std::uint64_t>(string_left_, std::min(size - at, left - padding_)));
                string_left_ -= run;
                // One byte of the run was already taken from frame_left_, and the loop's own ++at
                // covers one too, hence run - 1 for both.
                frame_left_ -= run - 1;
                at += run - 1;
                if (string_left_ == 0) state_ = --strings_ > 0 ? State::string_length : State::representation;
                break;
            }
        }
    }
    return !too_long_;
}

// The first byte of a field representation: which integer and strings follow.
void HeaderBlockScan::representation(std::uint8_t byte) noexcept {
    // An index that fills its prefix goes on in further bytes. 0x40 has index 0, so a name and a
    // value follow; 0x41 takes the name from the table and leaves only the value; 0x82 is complete
    // by itself.
    std::uint8_t prefix = 0;
    std::uint8_t index = 0;
    if ((byte & 0x80) != 0) {  // indexed field
        prefix = 0x7F;
        index = byte & prefix;
        strings_ = 0;
    } else if ((byte & 0x40) != 0) {  // literal, incremental indexing
        prefix = 0x3F;
        index = byte & prefix;
        strings_ = index == 0 ? 2 : 1;
    } else if ((byte & 0x20) != 0) {  // table size update
        prefix = 0x1F;
        index = byte & prefix;
        strings_ = 0;
    } else {  // literal without indexing, or never indexed
        prefix = 0x0F;
        index = byte & prefix;
        strings_ = index == 0 ? 2 : 1;
    }
    length_next_ = strings_ > 0;
    if (index == prefix) {
        state_ = State::integer;
    } else {
        state_ = strings_ > 0 ? State::string_length : State::representation;
    }
}

void HeaderBlockScan::string_begins(std::uint8_t byte) noexcept {
    // The mask drops the Huffman bit, so the length counts encoded bytes.
    length_ = byte & 0x7Fu;
    if (length_ == 0x7F) {
        shift_ = 7;  // continuation bytes follow
        return;
    }
    string_length_done();
}

void HeaderBlockScan::string_length_done() noexcept {
    // Zero tells feed that the next length byte is the first of a new string.
    shift_ = 0;
    if (length_ > H2_MAX_FIELD_ENCODED) {
        too_long_ = true;
        return;
    }
    string_left_ = length_;
    if (string_left_ > 0) {
        state_ = State::string_bytes;
    } else {
        // An empty string skips string_bytes, which needs at least one byte left: its run would be
        // 0 and run - 1 would wrap.
        state_ = --strings_ > 0 ? State::string_length : State::representation;
    }
}

}  // namespace zerlo
