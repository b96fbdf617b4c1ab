/*
 * Checks SHA-256 digests against known values by two routes: bytes fed from memory in pieces of a
 * chosen size, and a file opened with open_admitted_file and hashed by file_sha256_hex. The empty
 * message and a million letters go through both, so the routes are held to the same digests.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "service/hub/admission/admission.h"
#include "service/hub/admission/sha256.h"

namespace zerlo {
namespace {

std::string sha256_hex(const std::string& data, std::size_t piece) {
    Sha256 hash;
    EXPECT_TRUE(hash.ok());
    // The last piece may be shorter: 1000000 bytes in pieces of 4096 make 244 full ones and one of
    // 576. Empty data makes no update call, and piece must not be 0 or the loop would not advance.
    for (std::size_t i = 0; i < data.size(); i += piece) hash.update(data.data() + i, std::min(piece, data.size() - i));
    auto digest = hash.finish();
    return digest ? to_lower_hex(*digest) : "";
}

TEST(Sha256, StandardTestVectors) {
    struct Case {
        std::string message;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases)
        for (std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{4096}})
            if (piece > 1 || c.message.size() < 1000) {
                // Pieces of 63 bytes fall out of step with SHA-256's 64-byte blocks. Single bytes
                // are skipped for the million-letter message.
                EXPECT_EQ(sha256_hex(c.message, piece), c.digest) << piece;
            }
}

TEST(Sha256, FileDigestCoversTheWholeFile) {
    const std::string name = ::testing::TempDir() + "sha256_file_test.bin";
    struct Case {
        std::string content;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        std::ofstream(name, std::ios::binary | std::ios::trunc) << c.content;
        auto file = open_admitted_file(name);
        ASSERT_TRUE(file);
        EXPECT_EQ(file_sha256_hex(*file), c.digest);
    }
    std::remove(name.c_str());
}

}  // namespace
}  // namespace zerlo
