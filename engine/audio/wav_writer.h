#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "engine/audio/lookahead_limiter.h"

namespace engine::audio {

enum class WavSampleFormat : int32_t {
  pcm16 = 0,
  pcm24 = 1,
  float32 = 2,
};

enum class WavDitherMode : int32_t {
  none = 0,
  tpdf = 1,  // triangular noise of ±1 LSB from a seeded splitmix64 stream
};

enum class WavLimiterMode : int32_t {
  none = 0,
  lookahead = 1,
};

// The defaults are exactly what write_pcm16_wav uses. Only the value 1 switches dither or the
// limiter on.
struct WavWriteOptions {
  WavSampleFormat sample_format = WavSampleFormat::pcm16;
  WavDitherMode dither = WavDitherMode::none;
  WavLimiterMode limiter = WavLimiterMode::none;
  LookaheadLimiterOptions limiter_options;
  uint64_t dither_seed = 0x9e3779b97f4a7c15ULL;  // 0 stands for this value
};

// 16, 24 or 32; "unknown WAV sample format" for any other value.
int wav_sample_format_bit_depth(WavSampleFormat format);
// "pcm16", "pcm24" or "float32"; "unknown WAV sample format" for any other value.
const char* wav_sample_format_name(WavSampleFormat format);

// Writes interleaved samples as a canonical RIFF/WAVE file (44-byte header for PCM, 58 bytes with
// a fact chunk for float32). PCM samples are clamped to [-1, 1] and scaled by 32767 or 8388607.
// The same input, options and seed always give the same bytes; the caller's samples are never
// changed. The file appears only complete: it is written to a temporary sibling and renamed into
// place, so a refused or failed call leaves whatever was at the path untouched.
void write_wav(const std::filesystem::path& path, int sample_rate, int channels, const std::vector<float>& samples,
               const WavWriteOptions& options);

// write_wav with the default options: 16-bit PCM, no dither, no limiter.
void write_pcm16_wav(const std::filesystem::path& path, int sample_rate, int channels,
                     const std::vector<float>& samples);

}  // namespace engine::audio
