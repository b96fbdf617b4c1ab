#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "service/hub/admission/rejection_message.h"
#include "service/hub/admission/start_params.h"
#include "service/hub/launch/admitted_file.h"
#include "service/hub/limits.h"

namespace zerlo {

// A file's digest and the number of bytes it covers.
struct FileDigest {
    std::string hex;
    std::uint64_t size = 0;
};

// SHA-256 of the whole file from its current position (its first byte when just opened), in reads
// of HASH_CHUNK_SIZE, as 64 lowercase hex characters; nullopt at the first read error, or once the
// current request is cancelled.
std::optional<FileDigest> file_digest(const AdmittedFile& file);
std::optional<std::string> file_sha256_hex(const AdmittedFile& file);

// Whether a file's digest (nullopt: the file could not be read) is ALLOWED_SHA256.
bool is_allowed(const std::optional<FileDigest>& digest);

// The reply to a file whose digest is not the approved one: the rejection message.
std::string rejection_for(const std::optional<FileDigest>& digest);

// The `start` handler: admits the file only when its digest equals ALLOWED_SHA256, then launches
// it. Returns the reply text ("" on launch, the rejection message, or the launch failure).
std::string handle_start(const StartParams& params);

}  // namespace zerlo
