#pragma once

// Shared by the spectral tests: seeded random inputs, the integer test signal of
// tools/fixtures/audio_fft and a reader of the float32 reference files it writes.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace engine::audio::test {

// n values drawn uniformly from [lo, hi) by a seeded generator.
inline std::vector<float> random_signal(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> values(n);
  for (auto& v : values) v = dist(rng);
  return values;
}

// Triangle (period 37) + sawtooth (period 11) + LCG noise in three loudness steps, over 32768:
// integer arithmetic only, so it equals the generator script's signal bit for bit.
inline std::vector<float> fixture_signal(int64_t n) {
  std::vector<float> values(static_cast<size_t>(n));
  int64_t state = 12345;
  for (int64_t i = 0; i < n; ++i) {
    state = (state * 1103515245 + 12345) % (int64_t{1} << 31);
    const int64_t noise = (state >> 16) % 2001 - 1000;
    const int64_t tri = std::llabs((i * 4) % 148 - 74) * 200 - 7400;
    const int64_t saw = (i % 11) * 300 - 1500;
    const int64_t envelope = 1 + (i * 3) / n;
    values[i] = static_cast<float>((tri + saw + noise) * envelope) / 32768.0f;
  }
  return values;
}

inline std::string fixture_path(const std::string& name) { return std::string(QUILLMARSH_FIXTURES_DIR) + "/audio/" + name; }

// Little-endian float32 values of a fixture file.
inline std::vector<float> read_f32_fixture(const std::string& name) {
  std::ifstream in(fixture_path(name), std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + name);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> values(bytes.size() / sizeof(float));
  for (size_t i = 0; i < values.size(); ++i) {
    uint32_t bits = 0;
    for (int b = 3; b >= 0; --b) bits = (bits << 8) | static_cast<unsigned char>(bytes[4 * i + b]);
    values[i] = __builtin_bit_cast(float, bits);
  }
  return values;
}

}  // namespace engine::audio::test
