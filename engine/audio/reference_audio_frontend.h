#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/audio/mel_spectrogram_frontend.h"

namespace engine::audio {

// Any value but soxr is the torchaudio-compatible float32 sinc resampler.
enum class ReferenceAudioResampleMode : int32_t {
  torchaudio = 0,
  soxr = 1,  // libsoxr first, the sinc resampler when it is unavailable
};

struct ReferenceAudioFrontendConfig {
  MelSpectrogramFrontendConfig mel;     // its sample rate is the rate of ReferenceAudioFeatures::audio
  int64_t speaker_sample_rate = 16000;  // the filterbank extractors expect 16000
  int64_t max_seconds = 0;              // > 0: the mono input is cut to this many seconds
  ReferenceAudioResampleMode mel_resample_mode = ReferenceAudioResampleMode::torchaudio;
  ReferenceAudioResampleMode speaker_resample_mode = ReferenceAudioResampleMode::torchaudio;
  int32_t speaker_from_mel_audio = 0;  // 1: speaker audio from the mel-rate audio, else from the input
};

// 80-bin Kaldi filterbank features for CAM++ speaker encoders, mean-normalised over time.
struct CampplusFbank {
  std::vector<float> values;  // frames rows of bins values
  int64_t frames = 0;
  int64_t bins = 80;
};

// 160-dimensional "semantic" features: standardised 80-bin filterbank frames, two per row.
struct SemanticFbank {
  std::vector<float> values;   // frames rows of dim values
  std::vector<uint32_t> mask;  // per row: 1 when its second half is a real frame, else 0
  int64_t frames = 0;
  int64_t dim = 160;
};

struct ReferenceAudioFeatures {
  std::vector<float> audio;          // mono input at the mel front end's rate
  std::vector<float> speaker_audio;  // mono audio at the speaker rate
  MelSpectrogramFrontendOutput mel;  // the mel front end's output for `audio`
  CampplusFbank campplus;            // campplus_fbank_16k(speaker_audio)
  SemanticFbank semantic;            // semantic_features_16k(speaker_audio)
};

// Turns one reference voice recording into every feature set that voice-cloning models take from
// it. Immutable after construction; extract may run on many threads at once.
class ReferenceAudioFrontend {
 public:
  explicit ReferenceAudioFrontend(ReferenceAudioFrontendConfig config);

  const ReferenceAudioFrontendConfig& config() const { return config_; }

  // Interleaved samples at any rate. `last` is handed unchanged to the mel front end's extract_mono
  // as its FFT thread count.
  ReferenceAudioFeatures extract(const std::vector<float>& samples, int sample_rate, int channels, size_t last) const;

  // Both extractors take 16 kHz mono audio of at least one 25 ms frame; frames of 400 samples
  // every 160 samples, incomplete ones dropped.
  static CampplusFbank campplus_fbank_16k(const std::vector<float>& samples);
  static SemanticFbank semantic_features_16k(const std::vector<float>& samples);

 private:
  ReferenceAudioFrontendConfig config_;
};

}  // namespace engine::audio
