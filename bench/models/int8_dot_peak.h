#pragma once

// The machine's 8-bit integer dot-product peak (512-bit unsigned-by-signed dot instructions, four
// byte products summed into each 32-bit lane), measured in the same run as a benchmark so that a
// q8_0 product's throughput can be read as a share of what the cores can do: one thread alone,
// and the given number of threads at once.

#include <algorithm>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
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
#endif

inline bool available() {
#if defined(__x86_64__)
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vnni");
#else
    return false;
#endif
}

}  // namespace int8_dot_peak_detail

// GOP/s (a byte multiply-add counts two) of `threads` threads each running the loop at once, each
// over the time it held a processor (bench_support::summed_thread_rate); the best of three
// passes. 0 where the processor has no 512-bit integer dot instruction.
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
#else
    (void)threads;
    return 0.0;
#endif
}

}  // namespace bench_support
