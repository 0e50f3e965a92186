#pragma once

// The machine's 8-bit integer dot-product peak, measured in the same run as a benchmark so that a
// q8_0 product's throughput can be read as a share of what the cores can do: one thread alone,
// and the given number of threads at once. The instruction is the one the q8_0 kernels of the
// build take: on x86 the 512-bit unsigned-by-signed dot (four byte products summed into each
// 32-bit lane); on arm64 the signed dot of the dot-product extension (the same, in 128 bits),
// or where the build has no such extension the widening multiply-add of eight byte pairs into
// 16-bit lanes that the kernels fall back on.

#include <algorithm>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#endif

#include "bench/support/thread_timing.h"

namespace bench_support {

namespace int8_dot_peak_detail {

constexpr std::int64_t kRounds = 20'000'000;
constexpr int kChains = 16;  // independent accumulators (the assembly's 16 registers): enough to hide the latency

#if defined(__x86_64__)
// Each round is kChains dot instructions of 16 lanes x 4 byte products into registers 0-15,
// written out in assembly: the compiler, given an array of accumulators, moved registers around
// them every round and measured its own moves instead of the instruction.
__attribute__((target("avx512f,avx512vnni"))) inline void rounds_vnni(std::int64_t rounds) {
    const __m512i a = _mm512_set1_epi32(0x01020304);
    const __m512i b = _mm512_set1_epi32(0x01FF01FF);
    for (std::int64_t r = 0; r < rounds; ++r) {
        asm volatile(
            "vpdpbusd %1, %0, %%zmm0\n\tvpdpbusd %1, %0, %%zmm1\n\tvpdpbusd %1, %0, %%zmm2\n\t"
            "vpdpbusd %1, %0, %%zmm3\n\tvpdpbusd %1, %0, %%zmm4\n\tvpdpbusd %1, %0, %%zmm5\n\t"
            "vpdpbusd %1, %0, %%zmm6\n\tvpdpbusd %1, %0, %%zmm7\n\tvpdpbusd %1, %0, %%zmm8\n\t"
            "vpdpbusd %1, %0, %%zmm9\n\tvpdpbusd %1, %0, %%zmm10\n\tvpdpbusd %1, %0, %%zmm11\n\t"
            "vpdpbusd %1, %0, %%zmm12\n\tvpdpbusd %1, %0, %%zmm13\n\tvpdpbusd %1, %0, %%zmm14\n\t"
            "vpdpbusd %1, %0, %%zmm15\n\t"
            :
            : "v"(a), "v"(b)
            : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
              "xmm12", "xmm13", "xmm14", "xmm15");
    }
}
#elif defined(__aarch64__) && defined(__ARM_NEON)
// Each round is kChains instructions into registers v0-v15, written out in assembly for the same
// reason; the operands sit in registers of their own.
#if defined(__ARM_FEATURE_DOTPROD)
constexpr int kProductsPerInstruction = 16;  // 4 lanes x 4 byte products
#define QUILLMARSH_INT8_DOT(r) "sdot v" #r ".4s, %0.16b, %1.16b\n\t"
#else
constexpr int kProductsPerInstruction = 8;  // 8 lanes x 1 byte product, widened to 16 bits
#define QUILLMARSH_INT8_DOT(r) "smlal v" #r ".8h, %0.8b, %1.8b\n\t"
#endif
inline void rounds_neon(std::int64_t rounds) {
    const int8x16_t a = vdupq_n_s8(3);
    const int8x16_t b = vdupq_n_s8(-5);
    for (std::int64_t r = 0; r < rounds; ++r) {
        asm volatile(QUILLMARSH_INT8_DOT(0) QUILLMARSH_INT8_DOT(1) QUILLMARSH_INT8_DOT(2) QUILLMARSH_INT8_DOT(3)
                     QUILLMARSH_INT8_DOT(4) QUILLMARSH_INT8_DOT(5) QUILLMARSH_INT8_DOT(6) QUILLMARSH_INT8_DOT(7)
                     QUILLMARSH_INT8_DOT(8) QUILLMARSH_INT8_DOT(9) QUILLMARSH_INT8_DOT(10) QUILLMARSH_INT8_DOT(11)
                     QUILLMARSH_INT8_DOT(12) QUILLMARSH_INT8_DOT(13) QUILLMARSH_INT8_DOT(14) QUILLMARSH_INT8_DOT(15)
                     :
                     : "w"(a), "w"(b)
                     : "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9", "v10", "v11", "v12", "v13",
                       "v14", "v15");
    }
}
#undef QUILLMARSH_INT8_DOT
#endif

inline bool available() {
#if defined(__x86_64__)
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vnni");
#elif defined(__aarch64__) && defined(__ARM_NEON)
    return true;
#else
    return false;
#endif
}

}  // namespace int8_dot_peak_detail

// GOP/s (a byte multiply-add counts two) of `threads` threads each running the loop at once, each
// over the time it held a processor (bench_support::summed_thread_rate); the best of three
// passes. 0 where the processor has none of the instructions above (x86 without the 512-bit dot).
inline double measure_int8_dot_peak(int threads) {
    using namespace int8_dot_peak_detail;
    if (!available()) return 0.0;
#if defined(__x86_64__)
    double best = 0.0;
    for (int pass = 0; pass < 3; ++pass) {
        const double ops = 2.0 * static_cast<double>(kRounds) * kChains * 64;
        best = std::max(best, summed_thread_rate(threads, ops, [](int) { rounds_vnni(kRounds); }) / 1e9);
    }
    return best;
#elif defined(__aarch64__) && defined(__ARM_NEON)
    double best = 0.0;
    for (int pass = 0; pass < 3; ++pass) {
        const double ops = 2.0 * static_cast<double>(kRounds) * kChains * kProductsPerInstruction;
        best = std::max(best, summed_thread_rate(threads, ops, [](int) { rounds_neon(kRounds); }) / 1e9);
    }
    return best;
#else
    (void)threads;
    return 0.0;
#endif
}

}  // namespace bench_support
