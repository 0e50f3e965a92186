/*
 * Turns samples into normalised log-mel features. The constructor builds a sparse mel filterbank
 * once; compute then takes STFT magnitudes, projects them through that bank, and applies a
 * logarithm followed by a floor set relative to the largest value. The floor needs the peak of the
 * whole clip, so the logarithm and the final scaling are two separate passes over the data.
 * compute changes no member.
 */
#include "engine/audio/whisper_log_mel.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "engine/audio/mel_projection.h"
#include "engine/core/worker_threads.h"

namespace engine::audio {
namespace {

// About as much work as starting a thread costs.
constexpr size_t kLogValuesPerWorker = 16384;

}  // namespace

// The bank runs from 0 Hz to half the sample rate, for example 0 to 8000 Hz at 16000.
WhisperLogMelExtractor::WhisperLogMelExtractor(WhisperLogMelConfig config)
    : config_(config),
      filterbank_(MelFilterbank().prepare_sparse(MelFilterbank().build(
          {config.sample_rate, config.n_fft, config.n_mels, 0.0f, static_cast<float>(config.sample_rate) / 2.0f,
           true}))) {}

WhisperLogMelOutput WhisperLogMelExtractor::compute(const std::vector<float>& samples, size_t threads) const {
  if (config_.sample_rate < 1 || config_.n_mels < 1 || config_.hop_length < 1 || config_.n_fft < 1) {
    throw std::runtime_error("Whisper log-mel config is invalid");
  }
  if (samples.empty()) throw std::runtime_error("Whisper log-mel input is empty");

  STFTConfig stft;
  stft.n_fft = config_.n_fft;
  stft.hop_length = config_.hop_length;
  stft.win_length = static_cast<uint64_t>(config_.n_fft);
  stft.center = true;
  stft.pad_mode = STFTPadMode::reflect;
  stft.window = config_.window;
  const AudioTensor magnitude = STFT().compute_magnitude(samples, get_cached_stft_window(stft), 1,
                                                         static_cast<int64_t>(samples.size()), stft, threads);
  if (magnitude.shape.size() != 3) throw std::runtime_error("Whisper log-mel STFT returned unexpected rank");
  const int64_t bins = magnitude.shape[1];
  const int64_t total_frames = magnitude.shape[2];
  // One frame is dropped below, so at least two are needed to leave any output.
  if (total_frames < 2) throw std::runtime_error("Whisper log-mel STFT produced too few frames");

  // The last STFT frame is dropped, as Whisper's front end does.
  AudioTensor mel = project_sparse_from_magnitude(magnitude.data, 1, bins, total_frames, total_frames - 1,
                                                  filterbank_, threads);
  if (mel.shape != std::vector<int64_t>{1, config_.n_mels, total_frames - 1}) {
    throw std::runtime_error("Whisper log-mel frontend returned unexpected shape");
  }

  // The logarithms are spread over the workers; each keeps its own peak, and the largest of those
  // is the peak of all values whatever the split.
  const size_t values = mel.data.size();
  const size_t workers = core::resolve_worker_count(threads, values, kLogValuesPerWorker);
  std::vector<float> peaks(workers, -INFINITY);
  core::run_worker_ranges(values, workers, [&](size_t worker, size_t begin, size_t end) {
    float peak = -INFINITY;
    for (size_t i = begin; i < end; ++i) {
      // The clamp keeps silence finite: a mel value of 0 becomes -10 instead of minus infinity.
      const float v = std::log10(std::max(mel.data[i], 1e-10f));
      mel.data[i] = v;
      peak = std::max(peak, v);
    }
    peaks[worker] = peak;
  });
  // With a peak of 0 the floor is -8 and the scaled values lie between -1 and 1; a peak of 2 gives
  // -0.5 to 1.5.
  const float floor = *std::max_element(peaks.begin(), peaks.end()) - 8.0f;
  for (float& v : mel.data) v = (std::max(v, floor) + 4.0f) * 0.25f;
  return WhisperLogMelOutput{std::move(mel.data), config_.n_mels, total_frames - 1};
}

}  // namespace engine::audio
