// CNG keeps one algorithm provider for the process: hashes on many threads at once stay apart.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "service/hub/admission/sha256.h"

namespace zerlo {
namespace {

TEST(Sha256Win, ConcurrentHashesShareTheProvider) {
    // Sized before the threads start and never resized, so each thread can write its own element
    // without a lock. The results are read after the joins.
    std::vector<std::string> results(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&results, i] {
            for (int round = 0; round < 20; ++round) {
                Sha256 hash;
                // Split in two so that state must survive between calls while other threads hash.
                hash.update("ab", 2);
                hash.update("c", 1);
                auto digest = hash.finish();
                results[i] = digest ? to_lower_hex(*digest) : "failed";
            }
        });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256Win, FinishedStateRefusesMore) {
    Sha256 hash;
    ASSERT_TRUE(hash.ok());
    // Finishing without any update is valid, but it uses the object up: ok(), update() and a
    // second finish() then all report failure.
    ASSERT_TRUE(hash.finish());
    EXPECT_FALSE(hash.ok());
    EXPECT_FALSE(hash.update("x", 1));
    EXPECT_FALSE(hash.finish());
}

}  // namespace
}  // namespace zerlo
