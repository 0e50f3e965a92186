#pragma once

// The DeepFilterNet2 signal path at 48 kHz: 960-point sine-windowed analysis every 480 samples,
// ERB and spectral features with running normalisations, the network's band gains and 5-tap
// deep filter on the lowest 96 bins, overlap-add synthesis with the one-hop delay removed; and
// for long inputs, 48000-sample segments every 36000 samples joined by linear cross-fades.

#include <complex>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/models/enhancement/deepfilternet2/deepfilternet2_graph.h"
#include "engine/models/enhancement/deepfilternet2/deepfilternet2_state.h"
#include "engine/models/enhancement/mono_audio.h"

namespace engine::audio {

inline constexpr std::int64_t kDeepFilterNet2OnePassLimit = 96000;
inline constexpr std::int64_t kDeepFilterNet2SegmentLength = 48000;
inline constexpr std::int64_t kDeepFilterNet2SegmentHop = 36000;

struct DeepFilterNet2Features {
    std::vector<std::complex<float>> spectrum;  // frames x 481, frame-major
    std::int64_t frames = 0;
    Tensor4 feat_erb;   // [1, 1, T, 32]
    Tensor4 feat_spec;  // [1, 2, T, 96]
};

// The network's part of one pass, as the signal path consumes it.
using DeepFilterNet2Network = std::function<DeepFilterNet2GraphOutput(const DeepFilterNet2Features&)>;
// One enhancement pass over a whole (segment of a) signal.
using DeepFilterNet2Pass = std::function<MonoAudio(const std::vector<float>&)>;

// 32 ERB band widths in bins, summing to 481.
std::vector<std::int64_t> deepfilternet2_erb_widths();
// w[i] = sin(pi/2 · sin^2(pi/2 · (i + 0.5) / 480)), 960 values.
std::vector<float> deepfilternet2_window();

// Steps 1 to 4 of a pass: padding, analysis and both feature sets.
DeepFilterNet2Features deepfilternet2_features(const std::vector<float>& samples);

// A whole pass with the network supplied by the caller. Throws "DeepFilterNet2 erb_mask ...",
// "DeepFilterNet2 df alpha shape mismatch", "DeepFilterNet2 df coefs shape mismatch".
MonoAudio deepfilternet2_enhance(const std::vector<float>& samples, const DeepFilterNet2Network& network);

// A whole pass through the state's cached graph (serialised by the state's mutex).
MonoAudio run_mono_48k_whole(const DeepFilterNet2ModelState& state, const std::vector<float>& samples);

// Weight of sample i of segment `index` of `count` segments (count >= 2).
float deepfilternet2_segment_weight(std::int64_t index, std::int64_t count, std::int64_t i);

// The segmented path: the pass runs on 48000-sample segments every 36000 samples of the input
// padded to 48000 + 36000·k samples; the results are cross-faded back to the input's length.
MonoAudio deepfilternet2_segmented(const std::vector<float>& samples, const DeepFilterNet2Pass& pass);

}  // namespace engine::audio
