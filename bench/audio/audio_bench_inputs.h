#pragma once

// What the audio benchmarks share: seeded test audio and the real-time-factor counter.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace engine::audio::bench {

// Seconds of audio every real-time-factor benchmark processes per iteration.
inline constexpr int64_t kAudioSeconds = 10;

// n values drawn uniformly from [-0.5, 0.5) with a fixed seed, so runs compare like with like.
inline std::vector<float> uniform_noise(size_t n) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  std::vector<float> values(n);
  for (auto& v : values) v = dist(rng);
  return values;
}

// The counter "rtf": processing time per second of audio (shown as a time; lower is better).
inline void report_real_time_factor(benchmark::State& state) {
  state.counters["rtf"] = benchmark::Counter(static_cast<double>(kAudioSeconds),
                                             benchmark::Counter::kIsIterationInvariantRate |
                                                 benchmark::Counter::kInvert);
}

}  // namespace engine::audio::bench
