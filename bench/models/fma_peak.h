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
#endif

// Lanes per vector multiply-add of the widest form the processor has (0: none measured).
inline int lanes() {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx512f")) return 16;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return 8;
#endif
    return 0;
}

inline float run(std::int64_t rounds) {
#if defined(__x86_64__)
    return lanes() == 16 ? rounds_avx512(rounds) : rounds_avx2(rounds);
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
        const double flops = 2.0 * static_cast<double>(kRounds) * kChains * lanes();
        const double rate = summed_thread_rate(threads, flops, [&kept](int w) {
            kept[static_cast<std::size_t>(w)] = run(kRounds);
        });
        best = std::max(best, rate / 1e9);
        if (kept.front() == -1.0f) best = 0.0;
    }
    return best;
}

}  // namespace bench_support
