#include "service/hub/admission/sha256.h"

#include <openssl/evp.h>

namespace zerlo {
namespace {

// Fetched once: the per-hash lookup of the algorithm by name is not free.
const EVP_MD* sha256_algorithm() {
    static EVP_MD* algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return algorithm;
}

}  // namespace

struct Sha256::State {
    EVP_MD_CTX* context = nullptr;
    bool ok = false;
    ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : state_(new State) {
    state_->context = EVP_MD_CTX_new();
    state_->ok = state_->context != nullptr && sha256_algorithm() != nullptr &&
                 EVP_DigestInit_ex(state_->context, sha256_algorithm(), nullptr) == 1;
}

Sha256::~Sha256() = default;

bool Sha256::ok() const noexcept { return state_->ok; }

bool Sha256::update(const void* data, std::size_t size) noexcept {
    state_->ok = state_->ok && EVP_DigestUpdate(state_->context, data, size) == 1;
    return state_->ok;
}

std::optional<Sha256Digest> Sha256::finish() noexcept {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (!state_->ok || EVP_DigestFinal_ex(state_->context, digest.data(), &length) != 1 || length != digest.size())
        return std::nullopt;
    state_->ok = false;
    return digest;
}

}  // namespace zerlo
