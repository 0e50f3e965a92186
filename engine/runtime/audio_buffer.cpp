/*
 * Joins audio buffers of one format and caps the length of a reference recording; both work on the
 * sample rate and channel count that a buffer carries with its samples.
 */
#include "engine/runtime/audio_buffer.h"

#include <stdexcept>

#include "engine/audio/wav_reader.h"
#include "engine/options/invalid_request_error.h"

namespace engine::runtime {

void append_audio_buffer(AudioBuffer& target, const AudioBuffer& source) {
    if (source.sample_rate <= 0 || source.channels <= 0) {
        throw std::runtime_error("audio append requires valid source format");
    }
    if (target.sample_rate == 0) {
        target.sample_rate = source.sample_rate;
        target.channels = source.channels;
    } else if (target.sample_rate != source.sample_rate || target.channels != source.channels) {
        throw std::runtime_error("audio append requires matching audio format");
    }
    target.samples.insert(target.samples.end(), source.samples.begin(), source.samples.end());
}

void require_reference_duration(const AudioBuffer& audio, std::int64_t max_seconds, const std::string& what) {
    if (audio.sample_rate <= 0) {
        return;
    }
    // In frames, so no rounding of a duration decides it.
    const auto limit = static_cast<std::uint64_t>(max_seconds) * static_cast<std::uint64_t>(audio.sample_rate);
    // The limit itself passes: at 24000 Hz and 30 seconds, 720000 frames are accepted and 720001
    // refused. frame_count is per channel, so a stereo buffer reaches the limit at 1440000
    // samples.
    if (audio.frame_count() > limit) {
        throw InvalidRequestError(audio::audio_longer_than_message(what, max_seconds));
    }
}

}  // namespace engine::runtime
