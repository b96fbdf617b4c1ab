#pragma once
// What the header blocks of one HTTP/2 connection may make the server decode. Header compression
// lets a few bytes stand for a long field (a one-byte reference to a table entry of 4 KB), so
// fields are counted as they come out of the decoder: a header list that passes the announced
// limit, or that decodes to more than the table holds plus a fixed multiple of its block's
// compressed bytes, is refused at once, and a connection that keeps sending such lists is ended.
// Each list has its own allowance: a client that repeats the same fields by reference on every
// request never runs out.
#include <cstddef>
#include <cstdint>

#include "service/hub/limits.h"

namespace zerlo {

class HeaderListBudget {
public:
    enum class Verdict {
        accept,
        refuse_list,     // this header list is over the limit or decodes far more than was sent
        end_connection,  // lists refused too often
    };

    // A header block (HEADERS, then its CONTINUATION frames) begins.
    void block_begins() noexcept { list_ = 0; }
    // The payload size of a HEADERS (`starts_block`) or CONTINUATION frame received.
    void compressed(std::size_t bytes, bool starts_block) noexcept;
    // One decoded field, counted as the announced limit counts it: name, value and 32.
    Verdict field(std::size_t name_size, std::size_t value_size) noexcept;

    unsigned refusals() const noexcept { return refusals_; }

private:
    std::uint64_t list_ = 0;   // the current block's header list so far
    std::uint64_t block_ = 0;  // the current block's compressed bytes so far
    unsigned refusals_ = 0;
};

}  // namespace zerlo
