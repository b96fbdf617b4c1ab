// What running a sealed copy adds to an admission on the Linux host: the hash alone (the cost
// without the copy) against hash + sealed copy + second hash, and a start through the copy's
// descriptor (vfork + execveat) against posix_spawn of the /proc/self/fd path.
// Usage: sealed_copy_bench <file> <program> [repeats]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "service/hub/admission/admission.h"
#include "service/hub/admission/sealed_copy.h"
#include "service/hub/launch/spawn_image.h"

#include "bench_timing.h"

extern char** environ;

namespace {

void wait_for(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const int repeats = argc > 3 ? std::atoi(argv[3]) : 5;
    bool same = true;

    const double hash_s = best_seconds(repeats, [&] {
        auto file = zerlo::open_admitted_file(argv[1]);
        if (!file || !zerlo::file_digest(*file)) same = false;
    });
    const double copy_s = best_seconds(repeats, [&] {
        auto file = zerlo::open_admitted_file(argv[1]);
        auto digest = file ? zerlo::file_digest(*file) : std::nullopt;
        auto copy = digest ? zerlo::sealed_copy(*file, digest->size, argv[1]) : std::nullopt;
        auto again = copy ? zerlo::file_digest(*copy) : std::nullopt;
        if (!again || again->hex != digest->hex) same = false;
    });
    std::printf("admission %s\nhash_only %.6f\nhash_copy_rehash %.6f\n", same ? "ok" : "FAILED", hash_s, copy_s);

    // Starts of a program that exits at once; the wait is part of both.
    auto program = zerlo::open_admitted_file(argv[2]);
    if (!program) return 1;
    std::string argv0 = argv[2], argv1 = "@exit:0";
    char* args[] = {argv0.data(), argv1.data(), nullptr};
    const std::string proc_path = "/proc/self/fd/" + std::to_string(program->fd.get());
    constexpr int STARTS = 50;
    const double spawn_s = best_seconds(3, [&] {
        for (int i = 0; i < STARTS; ++i) {
            pid_t pid = -1;
            if (::posix_spawn(&pid, proc_path.c_str(), nullptr, nullptr, args, environ) != 0) same = false;
            wait_for(pid);
        }
    });
    const double exec_s = best_seconds(3, [&] {
        for (int i = 0; i < STARTS; ++i) {
            auto pid = zerlo::spawn_image(program->fd.get(), args, STDERR_FILENO);
            if (!pid)
                same = false;
            else
                wait_for(*pid);
        }
    });
    std::printf("posix_spawn_path %.6f\nvfork_execveat %.6f\n", spawn_s / STARTS, exec_s / STARTS);
    return same ? 0 : 1;
}
