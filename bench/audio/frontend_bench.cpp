// Real-time factor of the per-request front ends on ten seconds of reference audio: the counter
// "rtf" is the processing time per second of audio (shown as a time; lower is better).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bench/audio/audio_bench_inputs.h"
#include "engine/audio/kaldi_fbank.h"
#include "engine/audio/mel_spectrogram_frontend.h"
#include "engine/audio/reference_audio_frontend.h"

namespace engine::audio {
namespace {

using bench::kAudioSeconds;

std::vector<float> reference_audio(int64_t rate) {
  std::mt19937 rng(7);
  std::normal_distribution<float> dist(0.0f, 0.1f);
  std::vector<float> values(static_cast<size_t>(rate * kAudioSeconds));
  for (auto& v : values) v = dist(rng);
  return values;
}


// The two 24 kHz speaker recipes: 0 is Qwen3-TTS's speaker mel (magnitude, double sums rounded to
// float), 1 is the S3Gen prompt mel (epsilon magnitude, double sums and logarithm).
MelSpectrogramFrontendConfig speaker_mel_config(int64_t recipe) {
  MelSpectrogramFrontendConfig c;
  c.sample_rate = 24000;
  c.n_fft = recipe == 0 ? 1024 : 1920;
  c.hop_length = recipe == 0 ? 256 : 480;
  c.win_length = c.n_fft;
  c.n_mels = recipe == 0 ? 128 : 80;
  c.f_max = recipe == 0 ? 12000.0f : 8000.0f;
  c.mel_norm = 1;
  c.window = 1;
  c.stft_pad_mode = recipe == 0 ? STFTPadMode::reflect : STFTPadMode::constant;
  c.pre_pad = recipe == 0 ? FrontendPrePad::reflect_or_replicate : FrontendPrePad::reflect;
  c.mel_accumulation = recipe == 0 ? MelAccumulation::dense_double_to_float : MelAccumulation::dense_double;
  c.magnitude_epsilon = recipe == 0 ? 0.0f : 1e-9f;
  c.log_floor = 1e-5;
  return c;
}

// The S3 tokenizer's Whisper-style log10 mel: power, float sums, post-scaling.
MelSpectrogramFrontendConfig s3_tokenizer_config() {
  MelSpectrogramFrontendConfig c;
  c.sample_rate = 16000, c.n_fft = 400, c.hop_length = 160, c.win_length = 400, c.n_mels = 128;
  c.f_max = 8000.0f, c.mel_norm = 1, c.window = 1, c.center = true;
  c.spectrum = SpectrumKind::power, c.log_floor = 1e-10, c.log_kind = MelLogKind::log10;
  c.drop_last_frames = 1, c.dynamic_range = 8.0f, c.offset = 4.0f, c.scale = 4.0f;
  return c;
}

void BM_MelFrontend(benchmark::State& state) {
  const auto config = state.range(0) < 2 ? speaker_mel_config(state.range(0)) : s3_tokenizer_config();
  const auto frontend = get_cached_mel_spectrogram_frontend(config);
  const auto signal = reference_audio(config.sample_rate);
  for (auto _ : state) {
    auto out = frontend->extract_mono(signal, static_cast<size_t>(state.range(1)));
    benchmark::DoNotOptimize(out.values.data());
  }
  bench::report_real_time_factor(state);
}
BENCHMARK(BM_MelFrontend)
    ->ArgNames({"recipe", "threads"})
    ->ArgsProduct({{0, 1, 2}, {1, 4}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// CosyVoice3's speaker features: 16 kHz, 80 bins, Povey window.
void BM_KaldiFbank(benchmark::State& state) {
  KaldiFbankOptions options;
  options.sparse_mel_banks = state.range(0) != 0;
  const auto signal = reference_audio(16000);
  for (auto _ : state) {
    auto out = extract_kaldi_fbank(signal, options);
    benchmark::DoNotOptimize(out.values.data());
  }
  bench::report_real_time_factor(state);
}
BENCHMARK(BM_KaldiFbank)->ArgName("sparse")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CampplusFbank(benchmark::State& state) {
  const auto signal = reference_audio(16000);
  for (auto _ : state) {
    auto out = ReferenceAudioFrontend::campplus_fbank_16k(signal);
    benchmark::DoNotOptimize(out.values.data());
  }
  bench::report_real_time_factor(state);
}
BENCHMARK(BM_CampplusFbank)->UseRealTime()->Unit(benchmark::kMillisecond);

// The direct double-precision DFT dominates here.
void BM_SemanticFeatures(benchmark::State& state) {
  const auto signal = reference_audio(16000);
  for (auto _ : state) {
    auto out = ReferenceAudioFrontend::semantic_features_16k(signal);
    benchmark::DoNotOptimize(out.values.data());
  }
  bench::report_real_time_factor(state);
}
BENCHMARK(BM_SemanticFeatures)->UseRealTime()->Unit(benchmark::kMillisecond);

// Everything a voice-cloning request computes from a 24 kHz recording.
void BM_ReferenceAudioExtract(benchmark::State& state) {
  ReferenceAudioFrontendConfig config;
  config.mel = speaker_mel_config(0);
  config.speaker_sample_rate = 16000;
  const ReferenceAudioFrontend frontend(config);
  const auto signal = reference_audio(24000);
  for (auto _ : state) {
    auto out = frontend.extract(signal, 24000, 1, static_cast<size_t>(state.range(0)));
    benchmark::DoNotOptimize(out.semantic.values.data());
  }
  bench::report_real_time_factor(state);
}
BENCHMARK(BM_ReferenceAudioExtract)->ArgName("threads")->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace engine::audio

BENCHMARK_MAIN();
