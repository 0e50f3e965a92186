#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace engine::io {

// How the 64-byte blocks are compressed: in portable C++, or with the processor's SHA-256
// instructions (x86's SHA extensions, arm64's SHA2), which are several times faster and give the
// same digests. Hashing checks bytes just read from disk, so its speed is the cost of the check.
enum class Sha256Form { portable, x86_sha, arm_sha2 };

// The forms this process can run, portable first; the last is the one used by default.
const std::vector<Sha256Form>& available_sha256_forms();

// SHA-256 (FIPS 180-4), fed in pieces of any size.
class Sha256 {
public:
    using Digest = std::array<std::uint8_t, 32>;

    Sha256();
    // With a form from available_sha256_forms().
    explicit Sha256(Sha256Form form);

    void update(std::span<const std::byte> bytes) noexcept;
    // The digest of everything fed so far; the object is then spent.
    Digest finish() noexcept;

    static Digest of(std::span<const std::byte> bytes) noexcept;

    using Compress = void (*)(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count);

private:
    Compress compress_;
    std::array<std::uint32_t, 8> state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::array<std::uint8_t, 64> pending_{};
    std::size_t pending_size_ = 0;
    std::uint64_t total_bytes_ = 0;
};

}  // namespace engine::io
