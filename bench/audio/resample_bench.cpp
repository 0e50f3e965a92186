// Resampling throughput on ten seconds of audio for the rate pairs the model families use: the
// torchaudio-compatible sinc (float kernel with float sums, double kernel with double sums) against
// libsoxr and linear interpolation. items_per_second counts input samples.

#include <benchmark/benchmark.h>

#include <vector>

#include "bench/audio/audio_bench_inputs.h"
#include "engine/audio/linear_resampler.h"
#include "engine/audio/sinc_resampler.h"
#include "engine/audio/soxr_library.h"
#include "engine/audio/soxr_resampler.h"

namespace engine::audio {
namespace {

// Measures resamplers through one shared loop: each benchmark passes a callable that takes the
// samples and the two rates, and this function supplies the input, the timing and the item count.
// The rates come from the benchmark arguments, input first. Noise is generated once before the
// loop, for example 44100 * 10 = 441,000 samples, and that input count is what gets reported, so
// the output rate does not alter the number of items. The result vector is created inside the
// loop, so its allocation is part of the time.
template <typename Resample>
void run(benchmark::State& state, Resample&& resample) {
  const int in = static_cast<int>(state.range(0));
  const int out = static_cast<int>(state.range(1));
  const std::vector<float> x = bench::uniform_noise(static_cast<size_t>(in) * bench::kAudioSeconds);
  for (auto _ : state) {
    std::vector<float> y = resample(x, in, out);
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(x.size()));
}

void BM_SincFloat32(benchmark::State& state) {
  const auto options = torchaudio_sinc_hann_float32_options();
  run(state, [&](const std::vector<float>& x, int in, int out) {
    return resample_mono_torchaudio_sinc_hann(x, in, out, options);
  });
}

void BM_SincFloat64(benchmark::State& state) {
  TorchaudioSincHannResampleOptions options;
  options.kernel_dtype = TorchaudioKernelDtype::float64;
  options.accumulate_in_double = 1;
  run(state, [&](const std::vector<float>& x, int in, int out) {
    return resample_mono_torchaudio_sinc_hann(x, in, out, options);
  });
}

// Without the library the benchmark is reported as skipped; the return is needed because
// SkipWithError does not leave the function by itself.
void BM_Soxr(benchmark::State& state) {
  if (!soxr_entry_points().available()) {
    state.SkipWithError("libsoxr is not installed");
    return;
  }
  const SoxrResampleOptions options;
  run(state, [&](const std::vector<float>& x, int in, int out) {
    return *try_resample_mono_soxr(x, in, out, options);
  });
}

void BM_Linear(benchmark::State& state) {
  run(state, [](const std::vector<float>& x, int in, int out) { return resample_mono_linear(x, in, out); });
}

// The order of each pair must match how run() reads its arguments. The ratios differ in
// difficulty: 48000 to 16000 reduces to 3:1, but 44100 to 16000 only to 441:160.
void rate_pairs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"in", "out"})
      ->Args({44100, 16000})
      ->Args({48000, 16000})
      ->Args({22050, 24000})
      ->Args({16000, 24000})
      ->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_SincFloat32)->Apply(rate_pairs);
BENCHMARK(BM_SincFloat64)->Apply(rate_pairs);
BENCHMARK(BM_Soxr)->Apply(rate_pairs);
BENCHMARK(BM_Linear)->Apply(rate_pairs);

}  // namespace
}  // namespace engine::audio

BENCHMARK_MAIN();
