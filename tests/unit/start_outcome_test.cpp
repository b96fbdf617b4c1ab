#include "service/hub/admission/start_job.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "allowed_digest.h"

namespace zerlo {
namespace {

using End = SlicedJob::End;
using Kind = StartOutcome::Kind;

// The rejection names a digest only when one was computed; a hash that stopped for its client or
// for room is never answered as if the file had been looked at.
TEST(StartOutcome, OnlyAComputedDigestOrAnUnreadableFileIsRejected) {
    const FileDigest approved{ALLOWED_SHA256, 10};
    const FileDigest other{std::string(64, 'a'), 10};
    struct Row {
        const char* what;
        End how;
        std::optional<FileDigest> digest;
        std::optional<Kind> kind;  // nullopt: launched
        std::string text;
    };
    const std::vector<Row> rows = {
        {"the approved file", End::finished, approved, std::nullopt, ""},
        {"another file", End::finished, other, Kind::answered, rejection_message(other.hex)},
        {"a read error", End::finished, std::nullopt, Kind::answered, rejection_message("")},
        {"a file that cannot be opened", End::failed, std::nullopt, Kind::answered, rejection_message("")},
        {"its client went, whatever was read", End::cancelled, std::nullopt, Kind::client_gone, ""},
        {"ended for room", End::preempted, std::nullopt, Kind::busy, ""},
    };
    for (const Row& row : rows) {
        const std::optional<StartOutcome> outcome = outcome_before_launch(row.how, row.digest);
        ASSERT_EQ(outcome.has_value(), row.kind.has_value()) << row.what;
        if (!outcome) continue;
        EXPECT_EQ(outcome->kind, *row.kind) << row.what;
        EXPECT_EQ(outcome->text, row.text) << row.what;
    }
}

}  // namespace
}  // namespace zerlo
