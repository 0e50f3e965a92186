#pragma once

#include <vector>

namespace engine::audio {

struct LookaheadLimiterOptions {
  float ceiling = 0.995f;            // linear peak ceiling per frame; above 0
  double lookahead_seconds = 0.005;  // hold and lookahead time; finite and not negative
};

// Limits interleaved samples in place so that no frame's peak exceeds the ceiling. The gain falls
// smoothly ahead of a peak (a held minimum of the per-frame gains, smoothed twice by a centred
// moving average) and recovers as smoothly after it. Returns the deepest gain reduction in dB as a
// non-negative number: 0 when nothing exceeded the ceiling (the samples are then untouched),
// positive infinity when a gain of 0 was applied. The samples are unchanged when it throws.
float apply_lookahead_limiter_in_place(std::vector<float>& samples, int channels, int sample_rate,
                                       const LookaheadLimiterOptions& options);

}  // namespace engine::audio
