/*
 * Computes mel power spectrograms and their natural logarithm from raw signals. Each path gets
 * STFT magnitudes from one timed helper, squares them and projects them onto a filterbank. Two
 * paths square the whole buffer first; the log path on the Slaney filterbank lets the projection
 * square and take the logarithm tile by tile on worker threads. The classes hold no state of their
 * own.
 */
#include "engine/audio/mel_spectrogram.h"

#include <chrono>
#include <cmath>

#include "engine/audio/mel_filterbank.h"
#include "engine/audio/mel_projection.h"
#include "engine/debug/logging.h"
#include "engine/debug/trace_log.h"
#include "ggml-cpu-ext-libm.h"

namespace engine::audio {
namespace {

// Added before the logarithm so that a zero mel value gives ln(2^-24), about -16.64, instead of
// minus infinity.
constexpr float kLogFloor = 5.9604645e-08f;  // 2^-24

// The measured time covers the STFT alone, since the window is fetched before this call, and is
// logged in milliseconds: 2,500,000 ns become 2.5.
AudioTensor timed_magnitude(const std::vector<float>& signal, const std::vector<float>& window, int64_t batch,
                            int64_t length, const STFTConfig& config, size_t threads) {
  const auto start = std::chrono::steady_clock::now();
  AudioTensor magnitude = STFT().compute_magnitude(signal, window, batch, length, config, threads);
  if (engine::debug::timing_log_enabled()) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    engine::debug::timing_log_scalar(
        "audio.stft_ms", static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1e6);
  }
  return magnitude;
}

// The second 0.0f is f_max, where zero selects half the sample rate, so the filters reach up to
// the top of the spectrum.
MelFilterbankConfig slaney_config(int64_t sample_rate, const STFTConfig& config, int64_t n_mels) {
  return {sample_rate, config.n_fft, n_mels, 0.0f, 0.0f, true};
}

}  // namespace

AudioTensor MelSpectrogram::compute(const std::vector<float>& signal, int64_t batch, int64_t length,
                                    int64_t sample_rate, const STFTConfig& config, int64_t n_mels,
                                    size_t threads) const {
  AudioTensor power = timed_magnitude(signal, get_cached_stft_window(config), batch, length, config, threads);
  // MelFilterbank::compute projects its input as it is, so the power must be formed here; doing it
  // in place reuses the magnitude buffer.
  for (float& v : power.data) v = v * v;
  return MelFilterbank().compute(power.data, power.shape[0], power.shape[1], power.shape[2],
                                 slaney_config(sample_rate, config, n_mels));
}

AudioTensor LogMelSpectrogram::compute(const std::vector<float>& signal, int64_t batch, int64_t length,
                                       int64_t sample_rate, const STFTConfig& config, int64_t n_mels,
                                       size_t threads) const {
  const AudioTensor magnitude =
      timed_magnitude(signal, get_cached_stft_window(config), batch, length, config, threads);
  const AudioTensor filterbank = MelFilterbank().build(slaney_config(sample_rate, config, n_mels));
  const int64_t bins = magnitude.shape[1];
  const int64_t frames = magnitude.shape[2];
  AudioTensor result{std::vector<float>(*shape_element_count({batch, n_mels, frames}), 0.0f),
                     {batch, n_mels, frames}};
  // Magnitudes are squared on the fly; every worker writes its own frames of the result.
  const MelSpans spans = nonzero_spans(filterbank.data.data(), n_mels, bins);
  // The projection borrows raw pointers, so filterbank and spans must outlive the project_mel
  // call. Stride and frame count are both `frames` there because no STFT frame is dropped.
  const MelProjection projection{filterbank.data.data(), n_mels, bins, spans.starts.data(), spans.ends.data(), true};
  project_mel(magnitude.data.data(), batch, frames, frames, projection, MelInput::squared, MelOutput::natural_log,
              result.data.data(), threads);
  return result;
}

AudioTensor LogMelSpectrogram::compute(const std::vector<float>& signal, const std::vector<float>& window,
                                       int64_t batch, int64_t length, const STFTConfig& config,
                                       const AudioTensor& filterbank, size_t threads) const {
  AudioTensor power = timed_magnitude(signal, window, batch, length, config, threads);
  for (float& v : power.data) v = v * v;
  AudioTensor result =
      MelFilterbank().compute_custom(power.data, power.shape[0], power.shape[1], power.shape[2], filterbank);
  // The same floor and logarithm as MelOutput::natural_log, applied to the finished result in one
  // pass on the calling thread.
  for (float& v : result.data) v += kLogFloor;
  ggml_cpu_vec_logf(static_cast<int64_t>(result.data.size()), result.data.data(), result.data.data());
  return result;
}

}  // namespace engine::audio
