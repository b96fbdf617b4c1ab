/*
 * Weighs the running size of a decoded header list against the compressed bytes received for it,
 * so compressed() must count a frame before field() sees the fields decoded from it.
 */
#include "service/hub/listener/http2/header_list_budget.h"

namespace zerlo {

namespace {

// The size one field adds to a header list.
constexpr std::uint64_t FIELD_OVERHEAD = 32;

}  // namespace

void HeaderListBudget::compressed(std::size_t bytes, bool starts_block) noexcept {
    if (starts_block) block_ = 0;
    block_ += bytes;
}

HeaderListBudget::Verdict HeaderListBudget::field(std::size_t name_size, std::size_t value_size) noexcept {
    list_ += std::uint64_t{name_size} + value_size + FIELD_OVERHEAD;
    if (list_ <= H2_MAX_HEADER_LIST_SIZE && list_ <= H2_HEADER_TABLE_SIZE + block_ * H2_HEADER_DECODE_RATIO) {
        return Verdict::accept;
    }
    // Refusals are never reset, so they add up across the connection's blocks, and the one that
    // reaches H2_HEADER_LIST_REFUSALS already ends it.
    return ++refusals_ >= H2_HEADER_LIST_REFUSALS ? Verdict::end_connection : Verdict::refuse_list;
}

}  // namespace zerlo
