// How many lines per second the capture path moves from a child's standard error into LogRing.
// Usage: capture_bench [lines] [line length]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "service/hub/launch/admitted_file.h"
#include "service/hub/state/child_slot.h"
#include "service/hub/launch/launch.h"
#include "service/hub/state/log_ring.h"

namespace {

// The size test comes first because the subtraction would wrap around for a log text shorter than
// the marker.
bool ends_with_marker(const std::string& text, const std::string& marker) {
    return text.size() >= marker.size() && text.compare(text.size() - marker.size(), marker.size(), marker) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const long lines = argc > 1 ? std::atol(argv[1]) : 2000000;
    const long length = argc > 2 ? std::atol(argv[2]) : 60;
    const std::string marker = "capture-bench-done";
    std::string hex;
    // Encodes the marker and its closing newline as two hex digits per byte: 'c' becomes "63" and
    // the newline "0a". The three-byte buffer leaves room for snprintf's terminator.
    for (char c : marker + "\n") {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
        hex += two;
    }
    // Opened before the clock starts, so the time covers launch and capture but not this open.
    auto image = zerlo::open_admitted_file(SAMPLE_CHILD_PATH);
    if (!image) return 1;
    const auto start = std::chrono::steady_clock::now();
    std::string failure = zerlo::launch_child(
        SAMPLE_CHILD_PATH, "@bulk:" + std::to_string(lines) + ":" + std::to_string(length) + ",err:" + hex, *image);
    if (!failure.empty()) {
        std::fprintf(stderr, "launch failed: %s\n", failure.c_str());
        return 1;
    }
    // The marker is sent after the bulk lines, so its arrival at the end of the log text ends the
    // timed span.
    while (!ends_with_marker(zerlo::logs_text(), marker + "\n"))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    zerlo::stop_child();
    // The extra line is the marker. Bytes count each bulk line with its newline but leave the
    // marker out: the defaults give 2000000 * 61, or 122 MB.
    std::printf("capture: %ld lines of %ld bytes in %.3f s = %.0f lines/s (%.1f MB/s)\n", lines + 1, length, seconds,
                static_cast<double>(lines + 1) / seconds, static_cast<double>(lines * (length + 1)) / seconds / 1e6);
    return 0;
}
