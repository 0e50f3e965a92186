#pragma once

// What the detector's segment decoding is configured by, and the segments it decodes.

#include <cstdint>

namespace engine::models::silero_vad {

// Read from option maps by the session; no range is enforced on any member.
struct SileroVADConfig {
    float threshold = 0.5f;                          // a window at or above it is speech
    std::int32_t min_speech_duration_ms = 250;       // shortest segment kept
    std::int32_t min_silence_duration_ms = 100;      // silence that ends a segment
    std::int32_t speech_pad_ms = 30;                 // padding on each side of a segment
    float max_speech_duration_s = 1e9f;              // longest segment before it is split
    float neg_threshold = -1.0f;                     // below it a window is silence; negative: unset
    std::int32_t min_silence_at_max_speech_ms = 98;  // shortest pause that may split an over-long segment
    bool use_max_poss_sil_at_max_speech = true;      // split at the longest pause rather than the last
};

// The offline decoding's quantities in samples at a sample rate. Products are taken in 64
// bits, so large option values give large limits instead of wrapping.
struct SileroSampleLimits {
    std::int64_t pad = 0;
    std::int64_t min_speech = 0;
    std::int64_t min_silence = 0;
    std::int64_t min_silence_at_max = 0;
    // max_speech_duration_s x rate (float product, truncated and saturated) - 2 pad - 512.
    std::int64_t max_speech = 0;
    float neg_threshold = 0.0f;  // the configured one, or max(threshold - 0.15, 0.01) when negative
};

SileroSampleLimits silero_sample_limits(const SileroVADConfig& config, std::int32_t sample_rate);

// Start inclusive, end exclusive, in samples.
struct SileroSpeechTimestamp {
    std::int64_t start = 0;
    std::int64_t end = 0;

    bool operator==(const SileroSpeechTimestamp&) const = default;
};

}  // namespace engine::models::silero_vad
