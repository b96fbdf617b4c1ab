#include "service/hub/admission/sha256.h"

#include <windows.h>
#include <bcrypt.h>

#include <limits>

namespace zerlo {

namespace {

// The provider is opened once and kept for the life of the process; null when CNG refused.
BCRYPT_ALG_HANDLE sha256_provider() {
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        if (BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) return BCRYPT_ALG_HANDLE{};
        return handle;
    }();
    return provider;
}

}  // namespace

struct Sha256::State {
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool finished = false;
    ~State() {
        if (hash != nullptr) BCryptDestroyHash(hash);
    }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    BCRYPT_ALG_HANDLE provider = sha256_provider();
    if (provider == nullptr) return;
    BCRYPT_HASH_HANDLE hash = nullptr;
    // CNG keeps the hash object itself when none is given (Windows 7 and later).
    if (BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0) >= 0) state_->hash = hash;
}

Sha256::~Sha256() = default;

bool Sha256::ok() const noexcept { return state_->hash != nullptr && !state_->finished; }

bool Sha256::update(const void* data, std::size_t size) noexcept {
    if (!ok()) return false;
    auto* bytes = static_cast<unsigned char*>(const_cast<void*>(data));
    while (size > 0) {
        const ULONG chunk =
            size > std::numeric_limits<ULONG>::max() ? std::numeric_limits<ULONG>::max() : static_cast<ULONG>(size);
        if (BCryptHashData(state_->hash, bytes, chunk, 0) < 0) {
            state_->finished = true;
            return false;
        }
        bytes += chunk;
        size -= chunk;
    }
    return true;
}

std::optional<Sha256Digest> Sha256::finish() noexcept {
    if (!ok()) return std::nullopt;
    state_->finished = true;
    Sha256Digest digest{};
    if (BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0) < 0) return std::nullopt;
    return digest;
}

}  // namespace zerlo
