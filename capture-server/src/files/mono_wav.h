#pragma once
// The 44-byte header of a mono 16-bit PCM WAV file, as synthesised and decoded audio is
// written.

#include <array>
#include <cstdint>

namespace qmaudio {

// Data sizes from this on no longer fit the header's 32-bit RIFF size (data size + 36).
inline constexpr std::uint64_t kWavDataLimit = 4294967259u;

std::array<std::uint8_t, 44> mono16_wav_header(std::uint32_t data_bytes, std::uint32_t rate);

}  // namespace qmaudio
