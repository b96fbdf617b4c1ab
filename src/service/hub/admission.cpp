/*
 * Gates a launch on the program's SHA-256. handle_start opens the file once, hashes it through
 * that open file and passes the same one to launch_child if the digest matches. A file that can't
 * be opened or hashed leaves the digest empty, so it gets the same rejection as a wrong hash, with
 * nothing where the digest would stand.
 */
#include "service/hub/admission.h"

#include <string_view>

#include "allowed_digest.h"
#include "service/hub/cancellation.h"
#include "service/hub/launch.h"
#include "service/hub/sha256.h"

namespace zerlo {

std::optional<std::string> file_sha256_hex(const AdmittedFile& file) {
    Sha256 hash;
    if (!hash.ok()) return std::nullopt;
    char buffer[HASH_CHUNK_SIZE];
    for (;;) {
        // Nobody can receive the reply any more: stop rather than read on.
        if (request_cancelled()) return std::nullopt;
        std::ptrdiff_t got = read_admitted_file(file, buffer, sizeof buffer);
        if (got < 0) return std::nullopt;
        // Zero means end of file, so an empty file still gets a digest, that of no bytes.
        if (got == 0) break;
        if (!hash.update(buffer, static_cast<std::size_t>(got))) return std::nullopt;
    }
    auto digest = hash.finish();
    if (!digest) return std::nullopt;
    return to_lower_hex(*digest);
}

std::string rejection_message(const std::string& computed_digest) {
    std::string text = "The SHA256 hash of the program requesting execution is: ";
    text += computed_digest;
    text += ". The helper program only allows execution of applications with the SHA256 hash: ";
    text += ALLOWED_SHA256;
    text += '.';
    return text;
}

std::string handle_start(const StartParams& params) {
    // Held open until the launch returns: nobody can change, rename or delete the file in between.
    std::optional<AdmittedFile> file = open_admitted_file(params.path);
    std::string digest;
    if (file) {
        if (auto computed = file_sha256_hex(*file)) digest = std::move(*computed);
    }
    // A digest of 64 characters can only come from an opened file, so file holds a value once this
    // test is passed.
    if (digest.size() != 64 || std::string_view(digest) != std::string_view(ALLOWED_SHA256))
        return rejection_message(digest);
    return launch_child(params.path, params.arg, *file);
}

}  // namespace zerlo
