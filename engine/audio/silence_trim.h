#pragma once

#include <cstdint>
#include <vector>

namespace engine::audio {

struct LibrosaEffectsTrimOptions {
  int64_t frame_length = 2048;
  int64_t hop_length = 512;
  float top_db = 60.0f;  // threshold below the loudest frame, in dB
  float amin = 1e-10f;   // amplitude floor
};

// librosa.effects.trim for mono audio: keeps the span from the first to the last frame whose RMS
// lies within top_db of the loudest frame's, cut at whole hops; empty when no frame is. All-zero
// input sits at the amplitude floor, which is then also the reference, so any top_db above 0 keeps
// it whole.
std::vector<float> trim_mono_librosa_effects(const std::vector<float>& samples,
                                             const LibrosaEffectsTrimOptions& options);

}  // namespace engine::audio
