#pragma once
// SHA-256 from the platform: Windows CNG (BCrypt), OpenSSL's libcrypto elsewhere.
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace zerlo {

using Sha256Digest = std::array<unsigned char, 32>;

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // False when the platform refused (the state is then unusable).
    bool ok() const noexcept;
    bool update(const void* data, std::size_t size) noexcept;
    std::optional<Sha256Digest> finish() noexcept;

private:
    struct State;
    std::unique_ptr<State> state_;
};

std::string to_lower_hex(const Sha256Digest& digest);

}  // namespace zerlo
