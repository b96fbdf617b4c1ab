/*
 * Charges each decoded field against an allowance that grows with the compressed bytes, and
 * against a cap on the list. compressed() must credit bytes before field() charges what they
 * decode to.
 */
#include "service/hub/listener/header_list_budget.h"

namespace zerlo {

namespace {

// The size one field adds to a header list.
constexpr std::uint64_t FIELD_OVERHEAD = 32;

}  // namespace

void HeaderListBudget::compressed(std::size_t bytes) noexcept {
    allowed_ += std::uint64_t{bytes} * H2_HEADER_DECODE_RATIO;
}

HeaderListBudget::Verdict HeaderListBudget::field(std::size_t name_size, std::size_t value_size) noexcept {
    const std::uint64_t size = std::uint64_t{name_size} + value_size + FIELD_OVERHEAD;
    list_ += size;
    decoded_ += size;
    // Tested first: this ends the connection even while the list is still small.
    if (decoded_ > allowed_) return Verdict::end_connection;
    if (list_ <= H2_MAX_HEADER_LIST_SIZE) return Verdict::accept;
    return ++refusals_ >= H2_HEADER_LIST_REFUSALS ? Verdict::end_connection : Verdict::refuse_list;
}

}  // namespace zerlo
