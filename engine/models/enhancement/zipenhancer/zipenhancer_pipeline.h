#pragma once

// What ZipEnhancer does with a waveform: one forward pass normalises the level, takes the
// 400/100 short-time spectrum, compresses the magnitude, runs the network, rebuilds the
// spectrum from the predicted magnitude and phase and returns to the time domain with the level
// restored. Inputs are routed by length: shorter than 2 s padded to 2 s, up to 6 s in one pass,
// longer in 2 s windows at a 1.5 s hop.

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/models/enhancement/mono_audio.h"
#include "engine/models/enhancement/zipenhancer/zipenhancer_model.h"

namespace engine::audio {

inline constexpr std::int64_t kZipEnhancerWindow = 32000;
inline constexpr std::int64_t kZipEnhancerWindowHop = 24000;
inline constexpr std::int64_t kZipEnhancerOnePassLimit = 96000;
inline constexpr std::int64_t kZipEnhancerHop = 100;

// Whether a pass refuses a signal without energy or answers it with silence.
enum class ZipEnhancerSilence : std::int32_t { refuse = 0, zeros = 1 };

// One forward pass: 100 · floor(n / 100) samples at 16 kHz. Throws "ZipEnhancer input waveform
// is empty" and "ZipEnhancer input waveform has zero energy". A signal so quiet that the level
// gain would overflow gives zeros.
MonoAudio denoise_mono_16k_whole(const ZipEnhancerModelState& state, const std::vector<float>& samples);
MonoAudio denoise_mono_16k_pass(const ZipEnhancerModelState& state, const std::vector<float>& samples,
                                ZipEnhancerSilence silence);

// The length routing over any pass. A window of a long input goes through the pass with
// ZipEnhancerSilence::zeros, so one silent window gives zeros there; a long input silent as a
// whole throws "ZipEnhancer input waveform has zero energy".
using ZipEnhancerPass = std::function<MonoAudio(const std::vector<float>&, ZipEnhancerSilence)>;
MonoAudio zipenhancer_route_by_length(const std::vector<float>& samples, const ZipEnhancerPass& pass);

}  // namespace engine::audio
