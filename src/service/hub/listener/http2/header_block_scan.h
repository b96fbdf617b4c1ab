#pragma once
// Reads the layout of a connection's header blocks as they arrive, before the decoder sees them,
// for the one thing the decoder cannot take: a single name or value longer than
// H2_MAX_FIELD_ENCODED as sent. The decoder would end the connection at it on its own terms;
// found first, the connection ends as the server ends it for its other faults (its streams
// answered first). Only lengths are read: no field is decoded, no table kept.
#include <cstddef>
#include <cstdint>

namespace zerlo {

class HeaderBlockScan {
public:
    // A frame begins. HEADERS and CONTINUATION frames are read (the former without its padding
    // and priority); any other frame's bytes are passed over.
    void frame_begins(std::uint8_t type, std::uint8_t flags, std::size_t length) noexcept;
    // The next bytes of the frame's payload; false once a string longer than the bound has
    // been announced (it stays so).
    bool feed(const std::uint8_t* data, std::size_t size) noexcept;

private:
    void representation(std::uint8_t byte) noexcept;
    void string_begins(std::uint8_t byte) noexcept;
    void string_length_done() noexcept;

    enum class Part : std::uint8_t { none, pad_length, priority, fragment };
    Part part_ = Part::none;
    std::size_t frame_left_ = 0;  // payload bytes of the frame not yet fed
    std::size_t priority_left_ = 0;
    std::size_t padding_ = 0;  // bytes at the end of the frame that are padding

    enum class State : std::uint8_t { representation, integer, string_length, string_bytes };
    State state_ = State::representation;
    bool length_next_ = false;  // the integer being skipped is followed by a string
    unsigned strings_ = 0;      // strings still to come in the current field
    std::uint64_t length_ = 0;  // the string length being read
    unsigned shift_ = 0;        // its next 7 bits' place
    std::uint64_t string_left_ = 0;
    bool too_long_ = false;
};

}  // namespace zerlo
