#include "engine/runtime/audio_buffer.h"

#include <stdexcept>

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

}  // namespace engine::runtime
