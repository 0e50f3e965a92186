#pragma once

#include <cstdint>
#include <vector>

namespace engine::audio {

// A whole enhanced or super-resolved signal.
struct MonoAudio {
    std::int32_t sample_rate = 0;
    std::vector<float> samples;
};

}  // namespace engine::audio
