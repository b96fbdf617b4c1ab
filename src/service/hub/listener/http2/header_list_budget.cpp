#include "service/hub/listener/http2/header_list_budget.h"

#include <algorithm>

namespace zerlo {

namespace {

// The size one field adds to a header list.
constexpr std::uint64_t FIELD_OVERHEAD = 32;

}  // namespace

void HeaderListBudget::compressed(std::size_t bytes, bool starts_block) noexcept {
    if (starts_block) block_ = 0;
    block_ += bytes;
    allowed_ += std::uint64_t{bytes} * H2_HEADER_DECODE_RATIO;
}

HeaderListBudget::Verdict HeaderListBudget::field(std::size_t name_size, std::size_t value_size) noexcept {
    const std::uint64_t size = std::uint64_t{name_size} + value_size + FIELD_OVERHEAD;
    list_ += size;
    decoded_ += size;
    if (decoded_ > allowed_) return Verdict::end_connection;
    if (list_ <= H2_MAX_HEADER_LIST_SIZE) return Verdict::accept;
    // A refused block neither buys decoding for the ones after it nor uses it up: its own work is
    // bounded by the limit and the number of refusals.
    decoded_ -= list_;
    allowed_ -= std::min(allowed_, block_ * H2_HEADER_DECODE_RATIO);
    return ++refusals_ >= H2_HEADER_LIST_REFUSALS ? Verdict::end_connection : Verdict::refuse_list;
}

}  // namespace zerlo
