#pragma once

// The machine's streaming read bandwidth, measured in the same run as a benchmark so that a
// decode loop's effective weight bandwidth can be read as a share of it.

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <vector>

#include "bench/support/thread_timing.h"

namespace bench_support {

// Streaming read of a buffer far larger than the caches, split over the threads; the best of a
// few passes, in GB/s.
inline double measure_read_bandwidth(int threads) {
    const std::size_t values = std::size_t{1} << 28;  // 1 GiB of floats
    static std::vector<float> buffer(values, 1.0f);
    double best = 0.0;
    for (int pass = 0; pass < 4; ++pass) {
        std::vector<double> sums(static_cast<std::size_t>(threads));
        const double seconds = time_threads(threads, [&](int w) {
            const std::size_t begin = values * static_cast<std::size_t>(w) / static_cast<std::size_t>(threads);
            const std::size_t end = values * static_cast<std::size_t>(w + 1) / static_cast<std::size_t>(threads);
            float lanes[16] = {};
            for (std::size_t i = begin; i + 16 <= end; i += 16) {
                for (int l = 0; l < 16; ++l) lanes[l] += buffer[i + static_cast<std::size_t>(l)];
            }
            double sum = 0.0;
            for (const float lane : lanes) sum += lane;
            sums[static_cast<std::size_t>(w)] = sum;
        });
        best = std::max(best, static_cast<double>(values * sizeof(float)) / seconds / 1e9);
        if (sums.front() < 0.0) std::printf("impossible\n");
    }
    return best;
}

// A buffer of `bytes` read `times` over by the threads, each its own slice every time (as a
// decode loop's threads keep their weight rows), with nothing computed on it: the best of a few
// runs, in ms. For weights read again and again (a model's passes per frame), the floor of
// the time those passes can take on this machine.
inline double measure_repeated_read_ms(std::size_t bytes, int times, int threads) {
    const std::size_t values = bytes / sizeof(float) / 16 * 16;
    std::vector<float> buffer(values, 1.0f);
    double best = 0.0;
    for (int run = 0; run < 4; ++run) {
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
        // the first run brings the buffer in as the frame's first pass would
        if (run > 0 && (best == 0.0 || 1000.0 * seconds < best)) best = 1000.0 * seconds;
        if (sums.front() < 0.0) std::printf("impossible\n");
    }
    return best;
}

}  // namespace bench_support
