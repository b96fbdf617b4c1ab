#include <gtest/gtest.h>

#include <cstddef>

#include "service/hub/limits.h"
#include "service/hub/listener/http2/header_list_budget.h"

namespace zerlo {
namespace {

using Verdict = HeaderListBudget::Verdict;

// Feeds fields of `value` bytes (name of 5) until the budget says something else than accept;
// returns that and how many fields were accepted.
std::pair<Verdict, std::size_t> feed_until_refused(HeaderListBudget& budget, std::size_t value, std::size_t most) {
    for (std::size_t i = 0; i < most; ++i) {
        const Verdict verdict = budget.field(5, value);
        if (verdict != Verdict::accept) return {verdict, i};
    }
    return {Verdict::accept, most};
}

// Fields are counted as the limit counts them (name + value + 32): the list that reaches the
// limit exactly passes, one byte more is refused at that very field.
TEST(HeaderListBudget, AListIsRefusedAtTheFieldThatPassesTheLimit) {
    HeaderListBudget budget;
    budget.compressed(H2_MAX_HEADER_LIST_SIZE, true);  // sent literally: the ratio plays no part
    budget.block_begins();
    constexpr std::size_t field = 4096;
    constexpr std::size_t fits = H2_MAX_HEADER_LIST_SIZE / field;
    for (std::size_t i = 0; i < fits; ++i) ASSERT_EQ(budget.field(5, field - 5 - 32), Verdict::accept) << i;
    const std::size_t rest = H2_MAX_HEADER_LIST_SIZE - fits * field;
    if (rest >= 37) {
        EXPECT_EQ(budget.field(5, rest - 37), Verdict::accept);
    }
    EXPECT_EQ(budget.field(0, 0), Verdict::refuse_list);
    // The next block starts from nothing.
    budget.block_begins();
    EXPECT_EQ(budget.field(5, 100), Verdict::accept);
}

// One refusal is a mistake; the connection ends at the H2_HEADER_LIST_REFUSALS-th.
TEST(HeaderListBudget, RepeatedRefusalsEndTheConnection) {
    HeaderListBudget budget;
    for (unsigned round = 1; round <= H2_HEADER_LIST_REFUSALS; ++round) {
        budget.compressed(H2_MAX_HEADER_LIST_SIZE, true);
        budget.block_begins();
        const auto [verdict, accepted] = feed_until_refused(budget, 4000, 1000);
        EXPECT_EQ(verdict, round < H2_HEADER_LIST_REFUSALS ? Verdict::refuse_list : Verdict::end_connection) << round;
        EXPECT_LT(accepted, 1000u);
    }
}

// A list that references the same 4 KB table entry over and over decodes to far more than was
// sent: it is refused at the field that passes the table's size plus the ratio to its compressed
// bytes, well under the limit, and such lists count as refusals.
TEST(HeaderListBudget, AmplifiedListsAreRefusedAndEndTheConnection) {
    HeaderListBudget budget;
    constexpr std::size_t block_bytes = 20;  // 20 one-byte references to a 4 KB table entry
    for (unsigned round = 1; round <= H2_HEADER_LIST_REFUSALS; ++round) {
        budget.compressed(block_bytes, true);
        budget.block_begins();
        const auto [verdict, accepted] = feed_until_refused(budget, 4000, block_bytes);
        EXPECT_EQ(verdict, round < H2_HEADER_LIST_REFUSALS ? Verdict::refuse_list : Verdict::end_connection) << round;
        EXPECT_EQ(accepted, (H2_HEADER_TABLE_SIZE + block_bytes * H2_HEADER_DECODE_RATIO) / (5 + 4000 + 32));
    }
}

// Every list has its own allowance: a client that names the same large field by reference on
// every request (a 1000-byte value, the whole table as a 4 KB one) is never refused, however
// long the connection lives.
TEST(HeaderListBudget, FieldsRepeatedByReferenceOnEveryRequestAreNeverRefused) {
    HeaderListBudget budget;
    for (const std::size_t value : {std::size_t{1000}, std::size_t{4096 - 32 - 5}}) {
        for (int request = 0; request < 10000; ++request) {
            budget.compressed(5, true);  // four pseudo-header references and one to the field
            budget.block_begins();
            for (std::size_t pseudo : {3, 5, 4, 15}) ASSERT_EQ(budget.field(7, pseudo), Verdict::accept) << request;
            ASSERT_EQ(budget.field(5, value), Verdict::accept) << value << " " << request;
        }
    }
    EXPECT_EQ(budget.refusals(), 0u);
}

// Ordinary requests, fields from the static table (about 40 decoded bytes per byte sent), go on
// for ever.
TEST(HeaderListBudget, OrdinaryRequestsAreNeverEnded) {
    HeaderListBudget budget;
    for (int request = 0; request < 100000; ++request) {
        budget.compressed(5, true);
        budget.block_begins();
        for (std::size_t value : {3, 5, 1, 15, 24}) ASSERT_EQ(budget.field(7, value), Verdict::accept) << request;
    }
}

}  // namespace
}  // namespace zerlo
