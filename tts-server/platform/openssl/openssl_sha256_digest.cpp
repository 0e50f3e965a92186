/*
 * Computes a SHA-256 in pieces through OpenSSL's EVP interface. A failure at any step is kept in
 * the shared state, so later updates and the finish fail too, and a caller may check the end
 * result alone.
 */
#include <openssl/evp.h>

#include "tts-server/src/os/sha256_digest.h"

namespace qmtts {

struct Sha256Digest::State {
    EVP_MD_CTX* context = nullptr;
    bool failed = false;
};

Sha256Digest::Sha256Digest() : state_(std::make_unique<State>()) {
    state_->context = EVP_MD_CTX_new();
    state_->failed = state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1;
}

Sha256Digest::~Sha256Digest() {
    EVP_MD_CTX_free(state_->context);
}

bool Sha256Digest::update(std::span<const std::uint8_t> bytes) {
    if (!state_->failed && !bytes.empty()) {
        state_->failed = EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) != 1;
    }
    return !state_->failed;
}

std::optional<std::array<std::uint8_t, 32>> Sha256Digest::finish() {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    // The order of the tests matters: a failed start can leave context null, and testing failed
    // first keeps it from EVP_DigestFinal_ex.
    if (state_->failed || EVP_DigestFinal_ex(state_->context, digest.data(), &length) != 1 || length != digest.size()) {
        state_->failed = true;
        return std::nullopt;
    }
    return digest;
}

}  // namespace qmtts
