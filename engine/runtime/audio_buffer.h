#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace engine::runtime {

// Interleaved floating-point audio. A sample rate of 0 means "no format yet": such a buffer
// is the empty accumulator that append_audio_buffer fills.
struct AudioBuffer {
    std::int32_t sample_rate = 0;
    std::int32_t channels = 0;
    std::vector<float> samples;

    // Samples per channel; a channel count below 2 counts as one channel.
    std::size_t frame_count() const {
        return channels < 2 ? samples.size() : samples.size() / static_cast<std::size_t>(channels);
    }
};

// A piece of streamed input audio; start is the stream position of its first frame.
struct AudioChunk {
    std::int32_t sample_rate = 0;
    std::int32_t channels = 0;
    std::int64_t start = 0;
    std::vector<float> samples;
};

// Appends the source's samples to the target. A target without a format adopts the source's.
// Throws std::runtime_error "audio append requires valid source format" for a source without a
// positive rate and channel count (even an empty one), and "audio append requires matching audio
// format" when the formats differ; the target is unchanged on a throw.
void append_audio_buffer(AudioBuffer& target, const AudioBuffer& source);

// A reference recording longer than its family's model can use is refused before anything is
// computed from it, so the memory a request takes follows the model, not the caller's file:
// InvalidRequestError "<what> is longer than <max_seconds> seconds, the most this model uses"
// (whole seconds). A buffer without a positive rate is left to the family's own checks.
void require_reference_duration(const AudioBuffer& audio, std::int64_t max_seconds, const std::string& what);

}  // namespace engine::runtime
