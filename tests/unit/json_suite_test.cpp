// The public JSON parsing conformance suite: every case must be accepted ("y_") or refused ("n_")
// as the value of an unknown key of a start body. The "i_" cases, left to implementations, are
// listed with what this reader does with them. The suite comes from outside the repository
// (ZERLO_CONFORMANCE_DIR): without it these tests are skipped, saying so.
#include "service/hub/start_params.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace zerlo {
namespace {

namespace fs = std::filesystem;

struct SuiteCase {
    std::string name;
    std::string bytes;
};

const fs::path& parsing_dir() {
    static const fs::path dir = fs::path(JSON_SUITE_DIR) / "test_parsing";
    return dir;
}

std::vector<SuiteCase> cases_with_prefix(const std::string& prefix) {
    std::vector<SuiteCase> cases;
    const fs::path& dir = parsing_dir();
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0 || entry.path().extension() != ".json") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        cases.push_back({name, std::string(std::istreambuf_iterator<char>(in), {})});
    }
    std::sort(cases.begin(), cases.end(), [](const SuiteCase& a, const SuiteCase& b) { return a.name < b.name; });
    return cases;
}

Expected<StartParams, JsonError> decode_as_extra_key(const std::string& bytes) {
    return decode_start_params(R"({"path":"p","arg":"a","x":)" + bytes + "}");
}

class JsonSuite : public testing::Test {
protected:
    void SetUp() override {
        std::error_code error;
        if (!fs::is_directory(parsing_dir(), error))
            GTEST_SKIP() << "the JSON conformance suite is not at " << parsing_dir().string()
                         << " (configure with -DZERLO_CONFORMANCE_DIR=<folder holding json-test-suite>)";
    }
};

TEST_F(JsonSuite, AcceptsEveryValidCase) {
    const auto cases = cases_with_prefix("y_");
    ASSERT_FALSE(cases.empty()) << "no cases under " << JSON_SUITE_DIR;
    for (const auto& c : cases) {
        const auto decoded = decode_as_extra_key(c.bytes);
        EXPECT_TRUE(decoded) << c.name << ": " << (decoded ? "" : describe(decoded.error()));
        if (decoded) {
            EXPECT_EQ(decoded->path, "p") << c.name;
            EXPECT_EQ(decoded->arg, "a") << c.name;
        }
    }
}

TEST_F(JsonSuite, RefusesEveryInvalidCase) {
    const auto cases = cases_with_prefix("n_");
    ASSERT_FALSE(cases.empty()) << "no cases under " << JSON_SUITE_DIR;
    for (const auto& c : cases) {
        EXPECT_FALSE(decode_as_extra_key(c.bytes)) << c.name;
    }
}

TEST_F(JsonSuite, ImplementationDefinedCases) {
    const auto cases = cases_with_prefix("i_");
    ASSERT_FALSE(cases.empty()) << "no cases under " << JSON_SUITE_DIR;
    for (const auto& c : cases) {
        const auto decoded = decode_as_extra_key(c.bytes);
        std::cout << c.name << ": " << (decoded ? "accepted" : "refused, " + describe(decoded.error())) << '\n';
        // Strings must be UTF-8 without lone surrogates; numbers are only checked for syntax when
        // skipped, so huge ones pass.
        const bool is_number = c.name.rfind("i_number_", 0) == 0;
        const bool is_deep = c.name == "i_structure_500_nested_arrays.json";
        EXPECT_EQ(static_cast<bool>(decoded), is_number || is_deep) << c.name;
    }
}

}  // namespace
}  // namespace zerlo
