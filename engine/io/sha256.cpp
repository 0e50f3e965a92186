/*
 * Computes SHA-256 over data fed in pieces, with the block compression chosen at run time through
 * a function pointer. update() gathers input into 64-byte blocks and passes them to the
 * compressor; finish() adds the padding and the length, then writes the state out as bytes. The
 * compressors are interchangeable because they share one contract: eight state words in the order
 * a to h, updated in place, and count blocks of any alignment.
 */
#include "engine/io/sha256.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define ENGINE_IO_SHA256_X86 1
#elif defined(__aarch64__)
#include <arm_neon.h>
#if defined(__linux__)
#include <sys/auxv.h>
#endif
#define ENGINE_IO_SHA256_ARM 1
#endif

namespace engine::io {

namespace {

// The 16-byte alignment is required by compress_x86_sha, which reads four constants at a time with
// the aligned load _mm_load_si128; a misaligned table could fault there.
alignas(16) constexpr std::uint32_t k_round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// bits must stay within 1 to 31: with 0 the left shift would be by 32, which is undefined for a
// 32-bit value.
constexpr std::uint32_t rotate_right(std::uint32_t value, int bits) noexcept {
    return (value >> bits) | (value << (32 - bits));
}

void compress_portable(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) {
    for (; count > 0; --count, blocks += 64) {
        std::uint32_t w[64];
        for (int i = 0; i < 16; ++i) {
            // Message words are big-endian, so they are built byte by byte, whatever the host's
            // order: 61 62 63 80 becomes 0x61626380.
            w[i] = (std::uint32_t{blocks[4 * i]} << 24) | (std::uint32_t{blocks[4 * i + 1]} << 16) |
                   (std::uint32_t{blocks[4 * i + 2]} << 8) | std::uint32_t{blocks[4 * i + 3]};
        }
        for (int i = 16; i < 64; ++i) {
            const std::uint32_t s0 = rotate_right(w[i - 15], 7) ^ rotate_right(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = rotate_right(w[i - 2], 17) ^ rotate_right(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; ++i) {
            const std::uint32_t s1 = rotate_right(e, 6) ^ rotate_right(e, 11) ^ rotate_right(e, 25);
            const std::uint32_t choice = (e & f) ^ (~e & g);
            const std::uint32_t t1 = h + s1 + choice + k_round_constants[i] + w[i];
            const std::uint32_t s0 = rotate_right(a, 2) ^ rotate_right(a, 13) ^ rotate_right(a, 22);
            const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
            // The shift runs from h down to a so that each variable is read before it is
            // overwritten; e takes the old d, and a comes last because b still needs its old
            // value.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + s0 + majority;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#if defined(ENGINE_IO_SHA256_X86)

bool x86_has_sha() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    // Both bits are read before the next query overwrites ecx. They matter because
    // compress_x86_sha also uses byte shuffles (SSSE3) and blends (SSE4.1), not just the SHA
    // instructions.
    const bool ssse3 = (ecx & (1U << 9)) != 0;
    const bool sse41 = (ecx & (1U << 19)) != 0;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    return ssse3 && sse41 && (ebx & (1U << 29)) != 0;
}

// The state is kept as the instructions want it: ABEF in one register, CDGH in the other.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_x86_sha(std::uint32_t* state, const std::uint8_t* blocks,
                                                                   std::size_t count) {
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    // Register names list lanes from highest to lowest. Loading a, b, c, d gives dcba; the
    // shuffles give cdab and efgh, and joining their halves gives abef and cdgh.
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
    for (; count > 0; --count, blocks += 64) {
        const __m128i abef_before = abef;
        const __m128i cdgh_before = cdgh;
        // A ring of the last 16 schedule words, four per slot. From group 4 on, the slot being
        // replaced still holds w[t-16], so it must be read before it is assigned.
        __m128i w[4];
        for (int group = 0; group < 16; ++group) {
            __m128i& words = w[group & 3];
            if (group < 4) {
                words = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * group)),
                                         byte_swap);
            } else {
                // w[t] = w[t-16] + s0(w[t-15]) + w[t-7] + s1(w[t-2]), four at a time.
                __m128i next = _mm_sha256msg1_epu32(w[group & 3], w[(group + 1) & 3]);
                // Shifting the two newest slots by one word yields w[t-7]: in group 4 they hold
                // words 8 to 15, and the result is words 9 to 12.
                next = _mm_add_epi32(next, _mm_alignr_epi8(w[(group + 3) & 3], w[(group + 2) & 3], 4));
                words = _mm_sha256msg2_epu32(next, w[(group + 3) & 3]);
            }
            __m128i message = _mm_add_epi32(
                words, _mm_load_si128(reinterpret_cast<const __m128i*>(k_round_constants + 4 * group)));
            // Each instruction does two rounds with the low two message words and returns the new
            // ABEF, while the old ABEF becomes the new CDGH. The variables therefore swap roles
            // after the first call and are back in place after the second.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
            message = _mm_shuffle_epi32(message, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, message);
        }
        abef = _mm_add_epi32(abef, abef_before);
        cdgh = _mm_add_epi32(cdgh, cdgh_before);
    }
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    dcba = _mm_blend_epi16(feba, dchg, 0xF0);
    hgfe = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), dcba);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), hgfe);
}

#endif

#if defined(ENGINE_IO_SHA256_ARM)

bool arm_has_sha2() {
#if defined(__APPLE__)
    return true;  // every Apple arm64 processor has them
#elif defined(__linux__) && defined(HWCAP_SHA2)
    return (::getauxval(AT_HWCAP) & HWCAP_SHA2) != 0;
#else
    return false;
#endif
}

#if defined(__ARM_FEATURE_SHA2)
#define ENGINE_IO_SHA2_TARGET
#elif defined(__clang__)
#define ENGINE_IO_SHA2_TARGET __attribute__((target("sha2")))
#else
#define ENGINE_IO_SHA2_TARGET __attribute__((target("+crypto")))
#endif

ENGINE_IO_SHA2_TARGET void compress_arm_sha2(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) {
    uint32x4_t abcd = vld1q_u32(state);
    uint32x4_t efgh = vld1q_u32(state + 4);
    for (; count > 0; --count, blocks += 64) {
        const uint32x4_t abcd_before = abcd;
        const uint32x4_t efgh_before = efgh;
        uint32x4_t w[4];
        for (int group = 0; group < 16; ++group) {
            uint32x4_t& words = w[group & 3];
            if (group < 4) {
                words = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(blocks + 16 * group)));
            } else {
                words = vsha256su1q_u32(vsha256su0q_u32(w[group & 3], w[(group + 1) & 3]), w[(group + 2) & 3],
                                        w[(group + 3) & 3]);
            }
            const uint32x4_t message = vaddq_u32(words, vld1q_u32(k_round_constants + 4 * group));
            // vsha256h2q needs abcd as it was before these four rounds, hence the copy taken
            // before vsha256hq replaces it.
            const uint32x4_t abcd_now = abcd;
            abcd = vsha256hq_u32(abcd, efgh, message);
            efgh = vsha256h2q_u32(efgh, abcd_now, message);
        }
        abcd = vaddq_u32(abcd, abcd_before);
        efgh = vaddq_u32(efgh, efgh_before);
    }
    vst1q_u32(state, abcd);
    vst1q_u32(state + 4, efgh);
}

#endif

// A form that is not compiled in falls back to the portable code, but a compiled-in one is
// returned without asking the processor; available_sha256_forms() makes that check.
Sha256::Compress compress_of(Sha256Form form) {
    switch (form) {
#if defined(ENGINE_IO_SHA256_X86)
        case Sha256Form::x86_sha:
            return &compress_x86_sha;
#endif
#if defined(ENGINE_IO_SHA256_ARM)
        case Sha256Form::arm_sha2:
            return &compress_arm_sha2;
#endif
        default:
            return &compress_portable;
    }
}

}  // namespace

// Probed once, on first use, and kept from then on. The portable entry is unconditional, so the
// list is never empty and the default constructor can take back().
const std::vector<Sha256Form>& available_sha256_forms() {
    static const std::vector<Sha256Form> forms = [] {
        std::vector<Sha256Form> found{Sha256Form::portable};
#if defined(ENGINE_IO_SHA256_X86)
        if (x86_has_sha()) found.push_back(Sha256Form::x86_sha);
#endif
#if defined(ENGINE_IO_SHA256_ARM)
        if (arm_has_sha2()) found.push_back(Sha256Form::arm_sha2);
#endif
        return found;
    }();
    return forms;
}

Sha256::Sha256() : Sha256(available_sha256_forms().back()) {}

Sha256::Sha256(Sha256Form form) : compress_(compress_of(form)) {}

// Between calls pending_size_ stays below 64. With 10 bytes pending, 100 more first complete the
// block with 54, and the other 46 wait in pending_.
void Sha256::update(std::span<const std::byte> bytes) noexcept {
    const auto* in = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::size_t left = bytes.size();
    total_bytes_ += left;
    if (pending_size_ > 0) {
        const std::size_t take = std::min(left, pending_.size() - pending_size_);
        std::memcpy(pending_.data() + pending_size_, in, take);
        pending_size_ += take;
        in += take;
        left -= take;
        // Without this return, the code below would run with left at 0 and reset pending_size_,
        // losing the partial block.
        if (pending_size_ < pending_.size()) return;
        compress_(state_.data(), pending_.data(), 1);
        pending_size_ = 0;
    }
    const std::size_t whole = left / 64;
    if (whole > 0) compress_(state_.data(), in, whole);
    in += whole * 64;
    left -= whole * 64;
    std::memcpy(pending_.data(), in, left);
    pending_size_ = left;
}

Sha256::Digest Sha256::finish() noexcept {
    const std::uint64_t bits = total_bytes_ * 8;
    pending_[pending_size_++] = 0x80;
    // The length needs bytes 56 to 63. A 55-byte message fits with its 0x80 in one block; a
    // 56-byte one reaches size 57, so this block is zero-filled and compressed and the length goes
    // into a second.
    if (pending_size_ > 56) {
        std::memset(pending_.data() + pending_size_, 0, pending_.size() - pending_size_);
        compress_(state_.data(), pending_.data(), 1);
        pending_size_ = 0;
    }
    std::memset(pending_.data() + pending_size_, 0, 56 - pending_size_);
    for (int i = 0; i < 8; ++i) pending_[56 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    compress_(state_.data(), pending_.data(), 1);
    Digest digest{};
    for (int i = 0; i < 8; ++i) {
        for (int k = 0; k < 4; ++k) digest[4 * i + k] = static_cast<std::uint8_t>(state_[i] >> (24 - 8 * k));
    }
    return digest;
}

Sha256::Digest Sha256::of(std::span<const std::byte> bytes) noexcept {
    Sha256 hash;
    hash.update(bytes);
    return hash.finish();
}

}  // namespace engine::io
