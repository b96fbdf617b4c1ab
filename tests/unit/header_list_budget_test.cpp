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

// The bytes of a refused block buy no decoding: after a refusal, amplified lists under the limit
// get only the first full list's allowance, as if the refused block had never come.
TEST(HeaderListBudget, ARefusedBlockBuysNoDecoding) {
    HeaderListBudget budget;
    budget.compressed(16384, true);
    budget.block_begins();
    EXPECT_EQ(feed_until_refused(budget, 4000, 16384).first, Verdict::refuse_list);
    std::size_t accepted = 0;
    Verdict verdict = Verdict::accept;
    while (verdict == Verdict::accept) {
        budget.compressed(1, true);
        budget.block_begins();
        verdict = budget.field(5, 4000);
        accepted += verdict == Verdict::accept ? 1 : 0;
    }
    EXPECT_EQ(verdict, Verdict::end_connection);
    EXPECT_LE(accepted, H2_MAX_HEADER_LIST_SIZE / (5 + 4000 + 32 - H2_HEADER_DECODE_RATIO) + 1);
}

// Small lists that each decode to far more than was sent: within the limit one by one, but the
// connection ends once its decoded bytes pass the ratio to its compressed bytes plus one list.
TEST(HeaderListBudget, AmplifiedListsUnderTheLimitEndTheConnection) {
    HeaderListBudget budget;
    constexpr std::size_t block_bytes = 20;  // 20 one-byte references to a 4 KB table entry
    std::size_t blocks = 0;
    Verdict verdict = Verdict::accept;
    while (verdict == Verdict::accept && blocks < 1000) {
        budget.compressed(block_bytes, true);
        budget.block_begins();
        verdict = feed_until_refused(budget, 4000, block_bytes).first;
        ++blocks;
    }
    EXPECT_EQ(verdict, Verdict::end_connection);
    const std::size_t decoded_per_block = block_bytes * (5 + 4000 + 32);
    EXPECT_LE(blocks, H2_MAX_HEADER_LIST_SIZE / decoded_per_block + 2);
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
