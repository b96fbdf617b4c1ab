#pragma once
// Running the sample child in-process and reading back what it wrote to standard error.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "allowed_digest.h"
#include "service/hub/admission/admission.h"
#include "service/hub/launch/admitted_file.h"
#include "service/hub/launch/launch.h"
#include "service/hub/state/log_ring.h"
#include "test_support.h"
#ifdef _WIN32
#include "location_support_win.h"
#else
namespace zerlo::test {
// A start runs the sample child from wherever the build put it (a sealed copy of it).
inline std::string launchable_sample_child_path() { return sample_child_path(); }
}  // namespace zerlo::test
#endif

namespace zerlo::test {

// Launches the sample child with `arg` into the child slot, replacing the running one; returns the
// launch's failure text ("" once the child runs).
inline std::string launch_sample_child(std::string_view arg) {
    auto image = open_admitted_file(sample_child_path());
    EXPECT_TRUE(image) << sample_child_path();
    if (!image) return "cannot open the sample child";
    return launch_child(sample_child_path(), arg, *image);
}

// Whether the file at `path` is the program this build approves (a build may approve another
// file than its sample child). A file that cannot be opened fails the calling test.
inline bool is_approved_program(const std::string& path) {
    auto file = open_admitted_file(path);
    EXPECT_TRUE(file) << path;
    return file && file_sha256_hex(*file) == std::string(ALLOWED_SHA256);
}

// The log ring's lines, oldest first (every entry is a line plus "\n", entries joined with "\n").
inline std::vector<std::string> logged_lines() {
    std::string text = logs_text();
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') {
            pieces.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < pieces.size(); i += 2) lines.push_back(pieces[i]);
    return lines;
}

inline std::string last_logged_line() {
    auto lines = logged_lines();
    return lines.empty() ? std::string() : lines.back();
}

}  // namespace zerlo::test
