/*
 * Encodes interleaved floats as a PCM or float WAV file and puts it in place with a rename.
 * write_wav checks the arguments, optionally limits a copy of the samples, and sends header and
 * samples through a buffering sink into a temporary file beside the target. The header comes first
 * and carries final sizes, so these are computed from the sample count before encoding. Stream
 * errors are not checked during the writes but after closing; a failure there or in the rename
 * removes the temporary file and throws.
 */
#include "engine/audio/wav_writer.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>

namespace engine::audio {
namespace {

constexpr uint64_t k_golden_gamma = 0x9e3779b97f4a7c15ULL;
// The data chunk must leave room for the header inside the RIFF size field.
constexpr uint64_t k_max_data_bytes = (uint64_t{1} << 32) - 64;
constexpr size_t k_write_block_bytes = size_t{1} << 16;

struct SampleFormatInfo {
  int bits;
  const char* name;
};
// Rows are indexed by the integer value of WavSampleFormat, so their order must follow the enum.
constexpr std::array<SampleFormatInfo, 3> k_sample_formats = {{{16, "pcm16"}, {24, "pcm24"}, {32, "float32"}}};

const SampleFormatInfo* find_sample_format(WavSampleFormat format) {
  const auto index = static_cast<int32_t>(format);
  // An out-of-range value cast to the enum gives null here, which require_sample_format turns into
  // an exception.
  if (index < 0 || index >= static_cast<int32_t>(k_sample_formats.size())) return nullptr;
  return &k_sample_formats[static_cast<size_t>(index)];
}

const SampleFormatInfo& require_sample_format(WavSampleFormat format) {
  const SampleFormatInfo* info = find_sample_format(format);
  if (info == nullptr) throw std::runtime_error("unknown WAV sample format");
  return *info;
}

// splitmix64: the dither noise depends only on the seed and the sample index.
class DitherSource {
 public:
  // Seed 0 is replaced by the increment constant, so both of these seeds give the same noise.
  explicit DitherSource(uint64_t seed) : state_(seed == 0 ? k_golden_gamma : seed) {}

  float uniform() {
    state_ += k_golden_gamma;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    // The top 24 bits divided by 2^24 give a value from 0 up to but not including 1, and a float
    // holds each such step exactly.
    return static_cast<float>(static_cast<double>(z >> 40) / 16777216.0);
  }

 private:
  uint64_t state_;
};

// Collects bytes and passes them on in blocks of about 64 KiB. The destructor does not flush, so
// the owner must call flush after the last write or lose the tail.
class ByteSink {
 public:
  explicit ByteSink(std::ofstream& stream) : stream_(stream) { buffer_.reserve(k_write_block_bytes); }
  ~ByteSink() = default;
  ByteSink(const ByteSink&) = delete;
  ByteSink& operator=(const ByteSink&) = delete;

  void bytes(const char* text, size_t count) {
    buffer_.insert(buffer_.end(), text, text + count);
    if (buffer_.size() >= k_write_block_bytes) flush();
  }
  // The parameter type accepts only four-character literals plus their terminator, which is not
  // written.
  void tag(const char (&text)[5]) { bytes(text, 4); }
  void le(uint64_t value, int count) {
    // Writes the low count bytes, lowest first. Negative samples arrive in two's complement, so -2
    // in two bytes becomes FE FF.
    for (int i = 0; i < count; ++i) buffer_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    if (buffer_.size() >= k_write_block_bytes) flush();
  }
  void flush() {
    stream_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    buffer_.clear();
  }

 private:
  std::ofstream& stream_;
  std::vector<char> buffer_;
};

void write_header(ByteSink& out, WavSampleFormat format, int sample_rate, int channels, uint64_t data_bytes,
                  uint64_t frames) {
  const bool is_float = format == WavSampleFormat::float32;
  const uint64_t bytes_per_sample = static_cast<uint64_t>(require_sample_format(format).bits) / 8;
  const uint64_t channel_field = static_cast<uint64_t>(channels) & 0xFFFF;
  out.tag("RIFF");
  // The RIFF size counts what follows this field: 4 for WAVE, 24 for the format chunk and 8 for
  // the data header make 36. Float adds 2 format bytes and a 12-byte fact chunk, making 50.
  out.le(data_bytes + (is_float ? 50 : 36), 4);
  out.tag("WAVE");
  out.tag("fmt ");
  out.le(is_float ? 18 : 16, 4);
  out.le(is_float ? 3 : 1, 2);
  out.le(channel_field, 2);
  out.le(static_cast<uint64_t>(sample_rate), 4);
  out.le(static_cast<uint64_t>(sample_rate) * channel_field * bytes_per_sample, 4);
  out.le(channel_field * bytes_per_sample, 2);
  out.le(bytes_per_sample * 8, 2);
  if (is_float) {
    out.le(0, 2);  // cbSize
    out.tag("fact");
    out.le(4, 4);
    out.le(frames, 4);
  }
  out.tag("data");
  out.le(data_bytes, 4);
}

void write_pcm_samples(ByteSink& out, const std::vector<float>& samples, int bytes_per_sample, bool dither,
                       uint64_t seed) {
  // Full scale is the largest positive code, so -1.0 stores as -32767 (-8388607), not the minimum.
  const float high = bytes_per_sample == 2 ? 32767.0f : 8388607.0f;
  const float low = -high - 1.0f;
  DitherSource noise(seed);
  for (const float sample : samples) {
    // fmin/fmax return the other operand for NaN, so NaN stores as full scale.
    const float x = std::fmax(std::fmin(sample, 1.0f), -1.0f);
    float v = x * high;
    if (dither) {
      const float u1 = noise.uniform();
      const float u2 = noise.uniform();
      // The difference of two uniform draws has a triangular distribution between -1 and 1 code
      // steps. Two draws per sample in fixed order keep the output repeatable for a given seed.
      v = (u1 - u2) + v;
    }
    // Dither can push a full-scale sample out of range: 32767 plus 0.7 rounds to 32768 and is
    // clamped back to 32767.
    const float rounded = std::clamp(std::nearbyint(v), low, high);  // halves to even
    out.le(static_cast<uint64_t>(static_cast<int64_t>(rounded)), bytes_per_sample);
  }
}

void write_float_samples(ByteSink& out, const std::vector<float>& samples) {
  // Samples keep their exact bits, with no clipping or dither, so values beyond 1.0 survive.
  for (const float sample : samples) out.le(std::bit_cast<uint32_t>(sample), 4);
}

void check_arguments(int sample_rate, int channels, size_t sample_count, WavSampleFormat format) {
  if (sample_rate < 1) throw std::runtime_error("sample rate must be positive");
  // Must come before the modulo below, which would otherwise divide by zero.
  if (channels < 1) throw std::runtime_error("channel count must be positive");
  if (sample_count % static_cast<size_t>(channels) != 0) {
    throw std::runtime_error("audio sample count must be divisible by channel count");
  }
  const uint64_t bytes_per_sample = static_cast<uint64_t>(require_sample_format(format).bits) / 8;
  // The fmt chunk holds the channel count and block align in 16 bits and the byte rate in 32.
  const uint64_t block_align = static_cast<uint64_t>(channels) * bytes_per_sample;
  if (channels > 0xFFFF || block_align > 0xFFFF) {
    throw std::runtime_error("WAV channel count does not fit the header (" + std::to_string(channels) + " channels)");
  }
  // The product is formed in 64 bits, so it cannot wrap before the comparison.
  if (static_cast<uint64_t>(sample_rate) * block_align > std::numeric_limits<uint32_t>::max()) {
    throw std::runtime_error("WAV sample rate does not fit the header (" + std::to_string(sample_rate) + " Hz with " +
                             std::to_string(block_align) + "-byte frames)");
  }
  const uint64_t data_bytes = static_cast<uint64_t>(sample_count) * bytes_per_sample;
  if (data_bytes >= k_max_data_bytes) {
    throw std::runtime_error("WAV data chunk exceeds the 4 GiB RIFF limit (" + std::to_string(data_bytes) + " bytes)");
  }
}

// A sibling in the same directory, so the final rename stays on one file system; unique per
// process and call so that concurrent writers never share one.
std::filesystem::path temporary_sibling(const std::filesystem::path& path) {
  static std::atomic<uint64_t> counter{0};
  std::filesystem::path name = path.filename();
  // For out.wav the name looks like out.wav.partial-812-0, with the process id and then the call
  // counter.
  name += ".partial-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  return path.parent_path() / name;
}

}  // namespace

int wav_sample_format_bit_depth(WavSampleFormat format) { return require_sample_format(format).bits; }

const char* wav_sample_format_name(WavSampleFormat format) { return require_sample_format(format).name; }

void write_wav(const std::filesystem::path& path, int sample_rate, int channels, const std::vector<float>& samples,
               const WavWriteOptions& options) {
  // Everything that can refuse the call runs before the file system is touched.
  check_arguments(sample_rate, channels, samples.size(), options.sample_format);
  const int bytes_per_sample = require_sample_format(options.sample_format).bits / 8;
  std::vector<float> limited;
  if (options.limiter == WavLimiterMode::lookahead) {
    // The limiter works in place and the caller's samples are const, so it gets a copy.
    limited = samples;
    apply_lookahead_limiter_in_place(limited, channels, sample_rate, options.limiter_options);
  }
  const std::vector<float>& encoded = options.limiter == WavLimiterMode::lookahead ? limited : samples;

  // An empty path or one ending in a separator has no file name to write to.
  if (path.filename().empty()) throw std::runtime_error("could not open WAV output: " + path.string());
  const std::filesystem::path partial = temporary_sibling(path);
  std::ofstream stream(partial, std::ios::binary | std::ios::trunc);
  if (!stream.is_open()) throw std::runtime_error("could not open WAV output: " + path.string());
  const auto discard_and_fail = [&] {
    stream.close();
    // An error from the removal is dropped so that the caller sees the write failure instead.
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    throw std::runtime_error("failed to write WAV output: " + path.string());
  };

  {
    ByteSink out(stream);
    const uint64_t data_bytes = static_cast<uint64_t>(samples.size()) * static_cast<uint64_t>(bytes_per_sample);
    write_header(out, options.sample_format, sample_rate, channels, data_bytes,
                 samples.size() / static_cast<size_t>(channels));
    if (options.sample_format == WavSampleFormat::float32) {
      write_float_samples(out, encoded);
    } else {
      write_pcm_samples(out, encoded, bytes_per_sample, options.dither == WavDitherMode::tpdf, options.dither_seed);
    }
    out.flush();
  }
  // Closing pushes out the stream's own buffer, so a full disk may only show up here. The rename
  // must wait for this check, or an incomplete file could replace a good one.
  stream.close();
  if (stream.fail()) discard_and_fail();
  std::error_code error;
  std::filesystem::rename(partial, path, error);
  if (error) discard_and_fail();
}

void write_pcm16_wav(const std::filesystem::path& path, int sample_rate, int channels,
                     const std::vector<float>& samples) {
  write_wav(path, sample_rate, channels, samples, WavWriteOptions{});
}

}  // namespace engine::audio
