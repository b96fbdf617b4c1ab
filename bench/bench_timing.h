#pragma once
#include <algorithm>
#include <chrono>

// The shortest of `repeats` runs, in seconds: the run least disturbed by the rest of the machine.
template <class Run>
double best_seconds(int repeats, Run run) {
    double best = 1e30;
    for (int i = 0; i < repeats; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}
