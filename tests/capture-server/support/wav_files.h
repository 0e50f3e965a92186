/*
 * Parses a RIFF/WAVE file into its format fields and raw sample bytes, and writes interleaved
 * floats out as a file with a 44-byte header. The reader loads the whole file and walks its chunk
 * list, passing over chunks it does not know; the writer emits exactly one format chunk and one
 * data chunk. Header numbers are assembled and split byte by byte, so they do not depend on the
 * host's byte order.
 */
#pragma once
// Reading and writing small WAV files in tests, written from the format's description so
// the code under test is checked against an independent reader.

#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace qmaudio::testing {

struct WavData {
  std::uint16_t format = 0;  // 1 integer PCM, 3 float
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t bits = 0;
  std::uint32_t riff_size = 0;
  std::vector<std::uint8_t> data;
  // One frame is a sample for each channel: 16-bit stereo takes 2 * 16 / 8 = 4 bytes, so 400 data
  // bytes are 100 frames. Zero channels or bits gives 0 instead of a division by zero.
  std::size_t frames() const { return channels && bits ? data.size() / (channels * bits / 8u) : 0; }
  // The index counts samples across channels, not frames: in stereo the right sample of frame 3 is
  // index 7. There is no bounds check, so the caller keeps it below data.size() / 2.
  std::int16_t sample16(std::size_t index) const {
    std::int16_t value;
    std::memcpy(&value, data.data() + 2 * index, 2);
    return value;
  }
};

inline std::uint32_t le32(const std::uint8_t* at) {
  return std::uint32_t(at[0]) | std::uint32_t(at[1]) << 8 | std::uint32_t(at[2]) << 16 | std::uint32_t(at[3]) << 24;
}
inline std::uint16_t le16(const std::uint8_t* at) { return std::uint16_t(at[0] | at[1] << 8); }

inline std::optional<WavData> read_wav(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The length test comes first so that neither comparison reads past a short file.
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return std::nullopt;
  WavData wav;
  wav.riff_size = le32(bytes.data() + 4);
  std::size_t at = 12;
  bool have_data = false;
  while (at + 8 <= bytes.size()) {
    std::uint32_t size = le32(bytes.data() + at + 4);
    const std::uint8_t* body = bytes.data() + at + 8;
    if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && size >= 16) {
      wav.format = le16(body);
      wav.channels = le16(body + 2);
      wav.rate = le32(body + 4);
      wav.bits = le16(body + 14);
    } else if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
      if (at + 8 + size > bytes.size()) return std::nullopt;
      wav.data.assign(body, body + size);
      have_data = true;
    }
    // Chunks are padded to an even length and the pad byte is not in the size: a 5-byte chunk
    // moves on by 8 + 5 + 1 = 14.
    at += 8 + size + (size & 1);
  }
  // A flag rather than data.empty(), because a data chunk of size 0 is still a valid, silent file.
  if (!have_data) return std::nullopt;
  return wav;
}

// Interleaved samples as 16-bit integers (format 1) or 32-bit floats (format 3).
inline void write_wav(const std::string& path, std::uint16_t channels, std::uint32_t rate,
                      const std::vector<float>& interleaved, bool as_float) {
  const std::uint16_t bits = as_float ? 32 : 16;
  std::vector<std::uint8_t> data;
  for (float sample : interleaved) {
    if (as_float) {
      std::uint8_t raw[4];
      std::memcpy(raw, &sample, 4);
      data.insert(data.end(), raw, raw + 4);
    } else {
      // Clamping keeps the cast below within the 16-bit range. It truncates towards zero: 0.5
      // becomes 16383, and -1 becomes -32767.
      float clamped = sample > 1 ? 1 : sample < -1 ? -1 : sample;
      auto value = static_cast<std::int16_t>(clamped * 32767.0f);
      data.push_back(static_cast<std::uint8_t>(value));
      data.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) >> 8));
    }
  }
  auto put32 = [](std::ofstream& out, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out.put(static_cast<char>(v >> (8 * k)));
  };
  auto put16 = [](std::ofstream& out, std::uint16_t v) {
    out.put(static_cast<char>(v));
    out.put(static_cast<char>(v >> 8));
  };
  std::ofstream out(path, std::ios::binary);
  out.write("RIFF", 4);
  // Counts everything after the first 8 bytes: 4 for WAVE, 24 for the format chunk and 8 for the
  // data chunk's header make 36, plus the samples.
  put32(out, static_cast<std::uint32_t>(36 + data.size()));
  out.write("WAVEfmt ", 8);
  put32(out, 16);
  put16(out, as_float ? 3 : 1);
  put16(out, channels);
  put32(out, rate);
  put32(out, rate * channels * bits / 8);
  put16(out, static_cast<std::uint16_t>(channels * bits / 8));
  put16(out, bits);
  out.write("data", 4);
  put32(out, static_cast<std::uint32_t>(data.size()));
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

}  // namespace qmaudio::testing
