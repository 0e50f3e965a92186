#pragma once

// The machine's 8-bit integer dot-product peak (512-bit unsigned-by-signed dot instructions, four
// byte products summed into each 32-bit lane), measured in the same run as a benchmark so that a
// q8_0 product's throughput can be read as a share of what the cores can do: one thread alone,
// and the given number of threads at once.

#include <algorithm>
#include <cstdint>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "bench/support/thread_timing.h"

namespace bench_support {

namespace int8_dot_peak_detail {

constexpr std::int64_t kRounds = 20'000'000;
constexpr int kChains = 16;  // independent accumulators: enough to hide the instruction's latency

#if defined(__x86_64__)
// Each round is kChains dot instructions of 16 lanes x 4 byte products; returns a value the
// caller keeps, so the loop cannot be dropped.
__attribute__((target("avx512f,avx512vnni"))) inline std::int32_t rounds_vnni(std::int64_t rounds) {
    __m512i acc[kChains];
    for (int c = 0; c < kChains; ++c) acc[c] = _mm512_set1_epi32(c);
    const __m512i a = _mm512_set1_epi32(0x01020304);
    const __m512i b = _mm512_set1_epi32(0x01FF01FF);
    for (std::int64_t r = 0; r < rounds; ++r) {
        for (int c = 0; c < kChains; ++c) acc[c] = _mm512_dpbusd_epi32(acc[c], a, b);
    }
    __m512i sum = acc[0];
    for (int c = 1; c < kChains; ++c) sum = _mm512_add_epi32(sum, acc[c]);
    std::int32_t lanes[16];
    _mm512_storeu_si512(lanes, sum);
    return lanes[0];
}
#endif

inline bool available() {
#if defined(__x86_64__)
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vnni");
#else
    return false;
#endif
}

}  // namespace int8_dot_peak_detail

// GOP/s (a byte multiply-add counts two) of `threads` threads each running the loop at once; the
// best of three passes. 0 where the processor has no 512-bit integer dot instruction.
inline double measure_int8_dot_peak(int threads) {
    using namespace int8_dot_peak_detail;
    if (!available()) return 0.0;
#if defined(__x86_64__)
    double best = 0.0;
    for (int pass = 0; pass < 3; ++pass) {
        std::vector<std::int32_t> kept(static_cast<std::size_t>(threads));
        const double seconds = time_threads(
            threads, [&kept](int w) { kept[static_cast<std::size_t>(w)] = rounds_vnni(kRounds); });
        const double ops = 2.0 * static_cast<double>(kRounds) * kChains * 64 * threads;
        best = std::max(best, ops / seconds / 1e9);
        if (kept.front() == -1) best = 0.0;
    }
    return best;
#else
    (void)threads;
    return 0.0;
#endif
}

}  // namespace bench_support
