/*
 * Hashes an opened file and lets it launch only on a matching digest. file_digest turns a failed
 * or cancelled read into nullopt, and is_allowed and rejection_for both accept that, so
 * handle_start needs no separate error path. The file that was hashed is the one moved into
 * launch_admitted, together with its digest.
 */
#include "service/hub/admission/admission.h"

#include <string_view>
#include <utility>

#include "allowed_digest.h"
#include "service/hub/admission/launch_admitted.h"
#include "service/hub/admission/sha256.h"
#include "service/hub/limits.h"
#include "service/hub/runtime/cancellation.h"

namespace zerlo {

std::optional<FileDigest> file_digest(const AdmittedFile& file) {
    Sha256 hash;
    std::uint64_t size = 0;
    if (!hash.ok()) return std::nullopt;
    char buffer[HASH_CHUNK_SIZE];
    for (;;) {
        // Nobody can receive the reply any more: stop rather than read on.
        if (request_cancelled()) return std::nullopt;
        std::ptrdiff_t got = read_admitted_file(file, buffer, sizeof buffer);
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        if (!hash.update(buffer, static_cast<std::size_t>(got))) return std::nullopt;
        // Counts the bytes that were hashed instead of asking for the file's length, so size and
        // hex describe the same read.
        size += static_cast<std::uint64_t>(got);
    }
    auto digest = hash.finish();
    if (!digest) return std::nullopt;
    return FileDigest{to_lower_hex(*digest), size};
}

std::optional<std::string> file_sha256_hex(const AdmittedFile& file) {
    auto digest = file_digest(file);
    if (!digest) return std::nullopt;
    return std::move(digest->hex);
}

bool is_allowed(const std::optional<FileDigest>& digest) {
    return digest && digest->hex.size() == 64 && std::string_view(digest->hex) == std::string_view(ALLOWED_SHA256);
}

std::string rejection_for(const std::optional<FileDigest>& digest) {
    return rejection_message(digest ? digest->hex : "");
}

std::string handle_start(const StartParams& params) {
    std::optional<AdmittedFile> file = open_admitted_file(params.path);
    const std::optional<FileDigest> digest = file ? file_digest(*file) : std::nullopt;
    // Also guards the dereferences below: without a file there is no digest, and is_allowed
    // refuses nullopt.
    if (!is_allowed(digest)) return rejection_for(digest);
    // When there is no current cancellation, an empty function is passed in place of
    // describe_client.
    const auto request = current_cancellation();
    return launch_admitted(params, std::move(*file), *digest,
                           request ? request->describe_client : std::function<std::string()>{});
}

}  // namespace zerlo
