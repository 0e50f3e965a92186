#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace engine::audio {

// A decoded RIFF/WAVE file: the data chunk converted to float, interleaved as stored.
struct WavData {
  int32_t sample_rate = 0;  // as stored in the fmt chunk
  int32_t channels = 0;     // as stored in the fmt chunk
  std::vector<float> samples;
};

// Decodes PCM 8/16/24/32-bit, IEEE float 32/64-bit, A-law and mu-law, plain or
// WAVE_FORMAT_EXTENSIBLE. Everything else fails with a std::runtime_error that says what the input
// is and how to convert it; no partial result escapes.

// Reads from the stream's current position and leaves the stream where decoding stopped.
WavData read_wav_f32(std::istream& stream);
// Decodes a block of bytes that the caller keeps alive for the call; nothing is copied.
WavData read_wav_f32(std::string_view bytes);
// Fails with "could not open WAV input: <path>" when the file cannot be opened.
WavData read_wav_f32(const std::filesystem::path& path);

// The most of a recording a caller can use. A data chunk of more frames than max_seconds at the
// file's own rate is refused before any of it is read, so memory follows the caller's limit and
// not the header or the file: "<what> is longer than <max_seconds> seconds, the most this model
// uses" (audio_longer_than_message). A data chunk that claims more bytes than the file holds is
// refused before it is read as well ("failed to read WAV data chunk").
struct WavDurationLimit {
  std::int64_t max_seconds = 0;
  std::string what;
};
WavData read_wav_f32(std::istream& stream, const WavDurationLimit& limit);
WavData read_wav_f32(const std::filesystem::path& path, const WavDurationLimit& limit);
std::string audio_longer_than_message(const std::string& what, std::int64_t max_seconds);

}  // namespace engine::audio
