#pragma once

// The machine's single-precision multiply-add peak, measured in the same run as a benchmark so
// that a compute-bound stage's throughput can be read as a share of what the cores can do: one
// thread alone, and the given number of threads at once (which shows whether the logical
// processors share their vector units).

#include <algorithm>
#include <cstdint>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#endif

#include "bench/support/thread_timing.h"

namespace bench_support {

namespace fma_peak_detail {

constexpr std::int64_t kRounds = 40'000'000;
constexpr int kChains = 12;  // independent accumulators: enough to hide the multiply-add latency

#if defined(__x86_64__)
// Each round is kChains vector multiply-adds of 16 lanes; returns a value the caller keeps, so
// the loop cannot be dropped.
__attribute__((target("avx512f"))) inline float rounds_avx512(std::int64_t rounds) {
    __m512 acc[kChains];
    for (int c = 0; c < kChains; ++c) acc[c] = _mm512_set1_ps(static_cast<float>(c) * 1e-3f);
    const __m512 a = _mm512_set1_ps(0.999999f);
    const __m512 b = _mm512_set1_ps(1e-7f);
    for (std::int64_t r = 0; r < rounds; ++r) {
        for (int c = 0; c < kChains; ++c) acc[c] = _mm512_fmadd_ps(acc[c], a, b);
    }
    float lanes[16];
    __m512 sum = acc[0];
    for (int c = 1; c < kChains; ++c) sum = _mm512_add_ps(sum, acc[c]);
    _mm512_storeu_ps(lanes, sum);
    return lanes[0];
}

__attribute__((target("avx2,fma"))) inline float rounds_avx2(std::int64_t rounds) {
    __m256 acc[kChains];
    for (int c = 0; c < kChains; ++c) acc[c] = _mm256_set1_ps(static_cast<float>(c) * 1e-3f);
    const __m256 a = _mm256_set1_ps(0.999999f);
    const __m256 b = _mm256_set1_ps(1e-7f);
    for (std::int64_t r = 0; r < rounds; ++r) {
        for (int c = 0; c < kChains; ++c) acc[c] = _mm256_fmadd_ps(acc[c], a, b);
    }
    float lanes[8];
    __m256 sum = acc[0];
    for (int c = 1; c < kChains; ++c) sum = _mm256_add_ps(sum, acc[c]);
    _mm256_storeu_ps(lanes, sum);
    return lanes[0];
}
#elif defined(__aarch64__) && defined(__ARM_NEON)
// Four multiply-add units of four-cycle latency (the desktop's performance cores) keep sixteen
// chains in flight; 24 leave room for a longer latency and still fit the 32 vector registers
// with the two operands.
constexpr int kNeonChains = 24;

#define QUILLMARSH_FMA_CHAIN(r) "fmla v" #r ".4s, %1.4s, %2.4s\n\t"
#define QUILLMARSH_FMA_CHAINS(f)                                                                       \
    f(0) f(1) f(2) f(3) f(4) f(5) f(6) f(7) f(8) f(9) f(10) f(11) f(12) f(13) f(14) f(15) f(16) f(17) \
        f(18) f(19) f(20) f(21) f(22) f(23)
#define QUILLMARSH_ZERO_CHAIN(r) "movi v" #r ".4s, #0\n\t"

// Each round is kNeonChains vector multiply-adds of 4 lanes into registers v0-v23, the whole loop
// in assembly: the compiler kept an array of accumulators in memory, loading and storing around
// each multiply-add.
inline float rounds_neon(std::int64_t rounds) {
    if (rounds <= 0) return 0.0f;
    const float32x4_t a = vdupq_n_f32(0.999999f);
    const float32x4_t b = vdupq_n_f32(1e-7f);
    std::int64_t left = rounds;
    asm volatile(QUILLMARSH_FMA_CHAINS(QUILLMARSH_ZERO_CHAIN)
                 "1:\n\t" QUILLMARSH_FMA_CHAINS(QUILLMARSH_FMA_CHAIN)
                 "subs %0, %0, #1\n\t"
                 "b.ne 1b\n\t"
                 : "+r"(left)
                 : "w"(a), "w"(b)
                 : "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9", "v10", "v11", "v12", "v13", "v14",
                   "v15", "v16", "v17", "v18", "v19", "v20", "v21", "v22", "v23", "cc");
    return static_cast<float>(left);
}
#undef QUILLMARSH_FMA_CHAIN
#undef QUILLMARSH_FMA_CHAINS
#undef QUILLMARSH_ZERO_CHAIN
#endif

// Lanes per vector multiply-add of the widest form the processor has (0: none measured).
inline int lanes() {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx512f")) return 16;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return 8;
#elif defined(__aarch64__) && defined(__ARM_NEON)
    return 4;
#endif
    return 0;
}

// Vector multiply-adds per round of run().
inline int chains() {
#if defined(__aarch64__) && defined(__ARM_NEON)
    return kNeonChains;
#else
    return kChains;
#endif
}

inline float run(std::int64_t rounds) {
#if defined(__x86_64__)
    return lanes() == 16 ? rounds_avx512(rounds) : rounds_avx2(rounds);
#elif defined(__aarch64__) && defined(__ARM_NEON)
    return rounds_neon(rounds);
#else
    (void)rounds;
    return 0.0f;
#endif
}

}  // namespace fma_peak_detail

// GFLOP/s (a multiply-add counts two) of `threads` threads each running the loop at once, each
// over the time it held a processor (bench_support::summed_thread_rate); the best of three
// passes. 0 where the processor has no vector multiply-add this measures.
inline double measure_fma_peak(int threads) {
    using namespace fma_peak_detail;
    if (lanes() == 0) return 0.0;
    double best = 0.0;
    for (int pass = 0; pass < 3; ++pass) {
        std::vector<float> kept(static_cast<std::size_t>(threads));
        const double flops = 2.0 * static_cast<double>(kRounds) * chains() * lanes();
        const double rate = summed_thread_rate(threads, flops, [&kept](int w) {
            kept[static_cast<std::size_t>(w)] = run(kRounds);
        });
        best = std::max(best, rate / 1e9);
        if (kept.front() == -1.0f) best = 0.0;
    }
    return best;
}

}  // namespace bench_support
