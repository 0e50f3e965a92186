#pragma once

// The machine's streaming read bandwidth, measured in the same run as a benchmark so that a
// decode loop's effective weight bandwidth can be read as a share of it.

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <vector>

#include "bench/support/thread_timing.h"

namespace bench_support {

// Each thread sums its slice of the buffer `times` over (the same slice every time, as a decode
// loop's threads keep their weight rows); the seconds it took.
inline double time_slice_reads(const std::vector<float>& buffer, int threads, int times) {
    const std::size_t values = buffer.size();
    std::vector<double> sums(static_cast<std::size_t>(threads));
    const double seconds = time_threads(threads, [&](int w) {
        const std::size_t begin = values * static_cast<std::size_t>(w) / static_cast<std::size_t>(threads) / 16 * 16;
        const std::size_t end = values * static_cast<std::size_t>(w + 1) / static_cast<std::size_t>(threads) / 16 * 16;
        float lanes[16] = {};
        for (int t = 0; t < times; ++t) {
            for (std::size_t i = begin; i + 16 <= end; i += 16) {
                for (int l = 0; l < 16; ++l) lanes[l] += buffer[i + static_cast<std::size_t>(l)];
            }
        }
        double sum = 0.0;
        for (const float lane : lanes) sum += lane;
        sums[static_cast<std::size_t>(w)] = sum;
    });
    if (sums.front() < 0.0) std::printf("impossible\n");
    return seconds;
}

// Streaming read of a buffer far larger than the caches, split over the threads; the best of a
// few passes, in GB/s.
inline double measure_read_bandwidth(int threads) {
    const std::size_t values = std::size_t{1} << 28;  // 1 GiB of floats
    static std::vector<float> buffer(values, 1.0f);
    double best = 0.0;
    for (int pass = 0; pass < 4; ++pass) {
        best = std::max(best, static_cast<double>(values * sizeof(float)) / time_slice_reads(buffer, threads, 1) / 1e9);
    }
    return best;
}

// A buffer of `bytes` read `times` over by the threads, nothing computed on it: the best of a
// few runs after a first one that brings it in, in ms. For weights read again and again (a
// model's passes per frame), the floor of the time those passes can take on this machine.
inline double measure_repeated_read_ms(std::size_t bytes, int times, int threads) {
    const std::vector<float> buffer(bytes / sizeof(float) / 16 * 16, 1.0f);
    time_slice_reads(buffer, threads, times);
    double best = time_slice_reads(buffer, threads, times);
    for (int run = 1; run < 3; ++run) best = std::min(best, time_slice_reads(buffer, threads, times));
    return 1000.0 * best;
}

}  // namespace bench_support
