#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace engine::audio {

enum class KaldiWindowType : int32_t {
  hamming = 0,
  povey = 1,
  hanning = 2,
};

// Defaults are Kaldi's own, with 80 mel bins.
struct KaldiFbankOptions {
  int32_t sample_rate = 16000;
  int32_t num_mels = 80;
  float frame_length_ms = 25.0f;
  float frame_shift_ms = 10.0f;
  KaldiWindowType window_type = KaldiWindowType::povey;
  int32_t lfr_m = 1;          // frames stacked per output frame (1: no stacking)
  int32_t lfr_n = 1;          // stacking step in frames
  float preemphasis = 0.97f;  // 0 switches it off
  float low_freq = 20.0f;
  float high_freq = 0.0f;  // <= 0: the Nyquist frequency plus this value
  bool remove_dc_offset = true;
  bool scale_to_int16_range = false;
  bool apply_cmvn = false;
  std::vector<float> cmvn_shift;  // one per output dimension, added first
  std::vector<float> cmvn_scale;  // one per output dimension, multiplied afterwards
  bool sparse_mel_banks = false;  // sum each bank over its non-zero weights only
};

struct KaldiFbankFeatures {
  int32_t frames = 0;
  int32_t dim = 0;            // num_mels × lfr_m
  std::vector<float> values;  // frames rows of dim values
};

// Kaldi-style log mel filterbank features of mono audio: snipped-edge framing, optional DC removal
// and pre-emphasis, a power-of-two FFT, Kaldi's mel banks and a log floored at 2^-23, then
// optional low-frame-rate stacking and CMVN. No dithering and no energy term. Input shorter than
// one frame gives zero frames.
KaldiFbankFeatures extract_kaldi_fbank(const std::vector<float>& samples, const KaldiFbankOptions& options);

// Kaldi's Povey window (a symmetric Hann window raised to 0.85), computed once per size and kept
// for the life of the process.
const std::vector<float>& cached_kaldi_povey_window(int64_t size);

// The 80-bin Kaldi mel bank of CAM++ speaker encoders: 16 kHz, 512-point FFT, 20 Hz to 8 kHz,
// 80 rows of 257 weights (the Nyquist column all zero), built once per process.
const std::vector<float>& cached_kaldi_campplus_mel_filterbank_16k();

struct SpeakerMelFilterbankKey {
  int64_t sample_rate = 0;
  int64_t size_a = 0;
  int64_t size_b = 0;
  float low_freq = 0.0f;
  float high_freq = 0.0f;
  auto operator<=>(const SpeakerMelFilterbankKey&) const = default;
};

// Speaker-encoder mel filterbanks built by the caller's builder, once per key. The two sizes mean
// whatever the builder makes of them; the cache only checks them and the frequency bounds.
class KaldiMelFilterbankCache {
 public:
  // The builder runs under the cache's lock, so concurrent first requests build once. Entries are
  // never removed: the reference stays valid for the life of the cache.
  const std::vector<float>& get(int64_t sample_rate, int64_t size_a, int64_t size_b, float low_freq, float high_freq,
                                const std::function<std::vector<float>()>& build);

 private:
  std::mutex mutex_;
  std::map<SpeakerMelFilterbankKey, std::vector<float>> filterbanks_;
};

}  // namespace engine::audio
