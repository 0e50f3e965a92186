#include "engine/audio/whisper_log_mel.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace engine::audio {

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
  if (total_frames < 2) throw std::runtime_error("Whisper log-mel STFT produced too few frames");

  // The last STFT frame is dropped, as Whisper's front end does.
  AudioTensor mel = MelFilterbank().compute_custom_sparse_from_magnitude(magnitude.data, 1, bins, total_frames,
                                                                         total_frames - 1, filterbank_);
  if (mel.shape != std::vector<int64_t>{1, config_.n_mels, total_frames - 1}) {
    throw std::runtime_error("Whisper log-mel frontend returned unexpected shape");
  }

  float peak = -INFINITY;
  for (float& v : mel.data) {
    v = std::log10(std::max(v, 1e-10f));
    peak = std::max(peak, v);
  }
  const float floor = peak - 8.0f;
  for (float& v : mel.data) v = (std::max(v, floor) + 4.0f) * 0.25f;
  return WhisperLogMelOutput{std::move(mel.data), config_.n_mels, total_frames - 1};
}

}  // namespace engine::audio
