// Hashing throughput of file_sha256_hex (reads of HASH_CHUNK_SIZE), of the start handler's hash
// as the service runs it (in slices on the runtime's hash scheduler), and of the same hash in
// 1 MiB reads, the practical limit of the platform's SHA-256.
// Usage: hash_bench <file> [repeats]
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "service/hub/admission/admission.h"
#include "service/hub/admission/sha256.h"
#include "service/hub/admission/start_job.h"
#include "service/hub/runtime/runtime.h"

#include "bench_timing.h"

namespace {

std::string hash_in_large_reads(const zerlo::AdmittedFile& file) {
    constexpr std::size_t size = 1 << 20;
    std::unique_ptr<char[]> buffer(new char[size]);
    zerlo::Sha256 hash;
    for (;;) {
        std::ptrdiff_t got = zerlo::read_admitted_file(file, buffer.get(), size);
        if (got <= 0) break;
        hash.update(buffer.get(), static_cast<std::size_t>(got));
    }
    auto digest = hash.finish();
    return digest ? zerlo::to_lower_hex(*digest) : "";
}

// The digest the start handler computed, read back from its rejection message (the file is not
// the approved one).
std::string hash_scheduled(zerlo::Runtime& runtime, const char* path) {
    std::promise<std::string> reply;
    boost::asio::post(runtime.first_worker(), [&] {
        zerlo::start_admission(zerlo::StartParams{path, ""},
                               [&](zerlo::StartOutcome outcome) { reply.set_value(std::move(outcome.text)); });
    });
    const std::string text = reply.get_future().get();
    const std::string marker = "execution is: ";
    const std::size_t at = text.find(marker);
    return at == std::string::npos ? "" : text.substr(at + marker.size(), 64);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
    std::string ours, limit;
    double ours_s = best_seconds(repeats, [&] {
        auto file = zerlo::open_admitted_file(argv[1]);
        if (file) ours = zerlo::file_sha256_hex(*file).value_or("");
    });
    zerlo::Runtime runtime(1);
    std::string scheduled;
    double scheduled_s = best_seconds(repeats, [&] { scheduled = hash_scheduled(runtime, argv[1]); });
    double limit_s = best_seconds(repeats, [&] {
        auto file = zerlo::open_admitted_file(argv[1]);
        if (file) limit = hash_in_large_reads(*file);
    });
    std::printf("file_sha256_hex %s %.6f\nscheduled %s %.6f\nlarge_reads %s %.6f\n", ours.c_str(), ours_s,
                scheduled.c_str(), scheduled_s, limit.c_str(), limit_s);
    return ours.size() == 64 && ours == limit && scheduled == limit ? 0 : 1;
}
