// The public JSON parsing conformance suite: every case must be accepted ("y_") or refused ("n_")
// as the value of an unknown key of a start body. The "i_" cases, left to implementations, are
// listed with what this reader does with them. The suite comes from outside the repository
// (ZERLO_CONFORMANCE_DIR): without it these tests are skipped, saying so.
#include "service/hub/admission/start_params.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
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
        // A skipped value is checked for its grammar only: numbers of any size, strings with any
        // bytes or lone surrogates and deep nesting pass. Text that is not UTF-8 JSON at all (a
        // byte-order mark, UTF-16) breaks the grammar.
        static const std::set<std::string> not_utf8_json = {
            "i_string_UTF-16LE_with_BOM.json", "i_string_utf16BE_no_BOM.json", "i_string_utf16LE_no_BOM.json",
            "i_structure_UTF-8_BOM_empty_object.json"};
        EXPECT_EQ(static_cast<bool>(decoded), !not_utf8_json.contains(c.name)) << c.name;
    }
}

}  // namespace
}  // namespace zerlo
