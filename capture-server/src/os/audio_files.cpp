/*
 * Allocates zeroed sample storage for the whole capacity up front, while frameLength starts at 0.
 */
#include "capture-server/src/os/audio_files.h"

namespace qmaudio {

FloatPCMBuffer::FloatPCMBuffer(AudioFormat buffer_format, std::uint32_t capacity)
    : format(buffer_format), frameCapacity(capacity), channels(buffer_format.channelCount, std::vector<float>(capacity)) {}

// Widened before multiplying, where size_t is 64-bit, so large products don't wrap; 480 stereo
// frames need 960 samples.
Int16PCMBuffer::Int16PCMBuffer(AudioFormat buffer_format, std::uint32_t capacity)
    : format(buffer_format),
      frameCapacity(capacity),
      samples(static_cast<std::size_t>(capacity) * buffer_format.channelCount) {}

}  // namespace qmaudio
