// Real-time factor of the spectral front ends on ten seconds of audio, with 1 and 4 threads: the
// counter "rtf" is the processing time per second of audio (shown as a time; lower is better).

#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bench/audio/audio_bench_inputs.h"
#include "engine/audio/log_magnitude_phase_istft.h"
#include "engine/audio/mel_spectrogram.h"
#include "engine/audio/real_fft_plan.h"
#include "engine/audio/stft.h"
#include "engine/audio/whisper_log_mel.h"

namespace engine::audio {
namespace {

using bench::kAudioSeconds;
using bench::report_real_time_factor;
// Times the spectral transforms one by one, from the bare real FFT through forward and inverse
// STFTs to log-mel features and a vocoder-style inverse. The benchmarks share a pattern: seeded
// noise and the configuration are prepared first, the loop repeats one computation on the same
// input, and a counter turns the total into time per second of audio or per transform. Where a
// window is passed in, it is also made before the loop.
constexpr auto noise = bench::uniform_noise;

// The window is as long as the transform, so a frame fills the whole FFT input. For a round trip
// the same configuration must serve both directions.
STFTConfig stft_config(int64_t n_fft, int64_t hop, bool center, STFTPadMode pad) {
  STFTConfig config;
  config.n_fft = n_fft;
  config.hop_length = hop;
  config.win_length = static_cast<uint64_t>(n_fft);
  config.center = center;
  config.pad_mode = pad;
  config.window = STFTWindowKind::hann_periodic;
  return config;
}

// The real FFT alone, on 1024 contiguous lines. The counter "line" is the time per transform.
void BM_RealFFTForward(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  constexpr size_t kLines = 1024;
  const auto input = noise(n * kLines);
  // A real transform of n samples has n / 2 + 1 distinct bins, so n = 400 gives 201 complex values
  // per line.
  std::vector<std::complex<float>> output(kLines * (n / 2 + 1));
  const RealFFTPlan plan(n);
  // Strides are in bytes, outer dimension first. For n = 400 the input lines are 1600 bytes apart
  // and the samples 4; the output lines are 201 * 8 = 1608 bytes apart and the bins 8.
  const std::vector<std::ptrdiff_t> stride_in{static_cast<std::ptrdiff_t>(n * sizeof(float)), sizeof(float)};
  const std::vector<std::ptrdiff_t> stride_out{static_cast<std::ptrdiff_t>((n / 2 + 1) * sizeof(output[0])),
                                               sizeof(output[0])};
  for (auto _ : state) {
    plan.forward({kLines, n}, stride_in, stride_out, 1, input.data(), output.data(), 1.0f, 1);
    benchmark::DoNotOptimize(output.data());
  }
  // The inverted rate is elapsed time divided by iterations times 1024, so an iteration of 1024
  // microseconds shows as 1 microsecond per transform.
  state.counters["line"] = benchmark::Counter(
      static_cast<double>(kLines), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RealFFTForward)->ArgName("n")->Arg(400)->Arg(512)->Arg(1024)->Arg(1920)->Unit(benchmark::kMicrosecond);

// The STFTs under the mel front ends: args are sample rate, n_fft, hop, centred, threads.
void BM_STFTMagnitude(benchmark::State& state) {
  const int64_t rate = state.range(0);
  // The centring flag also picks the padding: 1 selects reflect, 0 selects constant.
  const auto config = stft_config(state.range(1), state.range(2), state.range(3) != 0,
                                  state.range(3) != 0 ? STFTPadMode::reflect : STFTPadMode::constant);
  const auto signal = noise(static_cast<size_t>(rate * kAudioSeconds));
  // Fetched before the loop, so building the window is not timed.
  const auto& window = get_cached_stft_window(config);
  for (auto _ : state) {
    auto out = STFT().compute_magnitude(signal, window, 1, static_cast<int64_t>(signal.size()), config,
                                        static_cast<size_t>(state.range(4)));
    benchmark::DoNotOptimize(out.data.data());
  }
  report_real_time_factor(state);
}
// Each ArgsProduct adds its own cases to the list, here two per recipe for 1 and 4 threads, so six
// in total. Wall time is used because the main thread's CPU time would leave out work done by
// other threads.
BENCHMARK(BM_STFTMagnitude)
    ->ArgNames({"rate", "n_fft", "hop", "center", "threads"})
    ->ArgsProduct({{16000}, {400}, {160}, {1}, {1, 4}})
    ->ArgsProduct({{24000}, {1024}, {256}, {0}, {1, 4}})
    ->ArgsProduct({{24000}, {1920}, {480}, {0}, {1, 4}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Both directions are inside the timed loop, so the result is the cost of analysis plus synthesis.
// The signal is 16000 * 10 = 160,000 samples.
void BM_STFTRoundTrip(benchmark::State& state) {
  const auto config = stft_config(400, 160, true, STFTPadMode::reflect);
  const auto signal = noise(static_cast<size_t>(16000 * kAudioSeconds));
  const auto& window = get_cached_stft_window(config);
  const auto length = static_cast<int64_t>(signal.size());
  const auto threads = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    const auto spectrum = STFT().compute_complex(signal, window, 1, length, config, threads);
    // The inverse takes its dimensions from the spectrum just computed, and the original sample
    // count as its length.
    auto out = ISTFT().compute(spectrum.data, window, 1, spectrum.shape[1], spectrum.shape[2], length, config, threads);
    benchmark::DoNotOptimize(out.data.data());
  }
  report_real_time_factor(state);
}
BENCHMARK(BM_STFTRoundTrip)->ArgName("threads")->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// The object is made anew in each iteration, so its construction counts towards the time, unlike
// the extractor in BM_WhisperLogMel.
void BM_LogMelSpectrogram(benchmark::State& state) {
  const auto config = stft_config(400, 160, true, STFTPadMode::reflect);
  const auto signal = noise(static_cast<size_t>(16000 * kAudioSeconds));
  for (auto _ : state) {
    auto out = LogMelSpectrogram().compute(signal, 1, static_cast<int64_t>(signal.size()), 16000, config, 80,
                                           static_cast<size_t>(state.range(0)));
    benchmark::DoNotOptimize(out.data.data());
  }
  report_real_time_factor(state);
}
BENCHMARK(BM_LogMelSpectrogram)->ArgName("threads")->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// Whisper with 80 mels and the S3 speech tokenizer's 128.
void BM_WhisperLogMel(benchmark::State& state) {
  // Built once per run with the mel count from the first argument; its setup stays outside the
  // timing.
  const WhisperLogMelExtractor extractor({16000, 400, 160, state.range(0), STFTWindowKind::hann_periodic});
  const auto signal = noise(static_cast<size_t>(16000 * kAudioSeconds));
  for (auto _ : state) {
    auto out = extractor.compute(signal, static_cast<size_t>(state.range(1)));
    benchmark::DoNotOptimize(out.values.data());
  }
  report_real_time_factor(state);
}
BENCHMARK(BM_WhisperLogMel)
    ->ArgNames({"mels", "threads"})
    ->ArgsProduct({{80, 128}, {1, 4}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The vocoder's inverse: 24 kHz, n_fft 16, hop 4.
void BM_HostLogMagnitudePhaseISTFT(benchmark::State& state) {
  const int64_t n_fft = 16, hop = 4, bins = 9;
  // Ten seconds at 24 kHz are 240,000 samples; at hop 4 that makes 60,000 steps plus one closing
  // frame, 60,001.
  const int64_t frames = static_cast<int64_t>(24000 * kAudioSeconds) / hop + 1;
  HostLogMagnitudePhaseISTFT istft({frames, n_fft, hop, 2 * bins, state.range(0)});
  // Two values per bin and frame: 60,001 * 18 = 1,080,018 floats.
  const auto spectrum = noise(static_cast<size_t>(frames * 2 * bins));
  std::vector<float> window(n_fft);
  // A periodic Hann window, since the divisor is n_fft and not n_fft - 1: it is 0 at i = 0, 0.5 at
  // i = 4 and peaks at 1 at i = 8.
  for (int64_t i = 0; i < n_fft; ++i) window[i] = 0.5f - 0.5f * std::cos(2.0f * float(M_PI) * float(i) / float(n_fft));
  LogMagnitudePhaseISTFTResult totals;
  for (auto _ : state) {
    auto out = istft.compute(spectrum, window);
    benchmark::DoNotOptimize(out.samples.data());
    // compute() reports its own stage times; they are summed over the iterations here and averaged
    // by the counters below.
    totals.spectrum_ms += out.spectrum_ms;
    totals.inverse_fft_ms += out.inverse_fft_ms;
    totals.overlap_add_ms += out.overlap_add_ms;
    totals.normalize_ms += out.normalize_ms;
  }
  report_real_time_factor(state);
  // Where the time goes, per call.
  const auto per_call = benchmark::Counter::kAvgIterations;
  state.counters["spectrum_ms"] = benchmark::Counter(totals.spectrum_ms, per_call);
  state.counters["inverse_fft_ms"] = benchmark::Counter(totals.inverse_fft_ms, per_call);
  state.counters["overlap_add_ms"] = benchmark::Counter(totals.overlap_add_ms, per_call);
  state.counters["normalize_ms"] = benchmark::Counter(totals.normalize_ms, per_call);
}
BENCHMARK(BM_HostLogMagnitudePhaseISTFT)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace engine::audio

BENCHMARK_MAIN();
