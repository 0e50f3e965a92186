#pragma once

// SHA-256 over bytes fed in pieces, from the platform's cryptographic library.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace qmtts {

class Sha256Digest {
public:
    Sha256Digest();
    ~Sha256Digest();
    Sha256Digest(const Sha256Digest&) = delete;
    Sha256Digest& operator=(const Sha256Digest&) = delete;

    // False once the library has failed; later calls keep failing.
    bool update(std::span<const std::uint8_t> bytes);
    // The digest of everything fed; nothing when the library failed at any point.
    std::optional<std::array<std::uint8_t, 32>> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace qmtts
