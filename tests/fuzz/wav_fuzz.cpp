// The WAV reader from memory and from a stream; both must agree on what they accept.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>
#include <string_view>

#include "engine/audio/wav_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    bool from_memory = false;
    bool from_stream = false;
    try {
        engine::audio::read_wav_f32(bytes);
        from_memory = true;
    } catch (const std::exception&) {
    }
    try {
        std::istringstream stream{std::string(bytes)};
        engine::audio::read_wav_f32(stream);
        from_stream = true;
    } catch (const std::exception&) {
    }
    if (from_memory != from_stream) std::abort();
    return 0;
}
