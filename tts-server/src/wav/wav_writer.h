#pragma once

// The synthesised result as a 16-bit PCM WAV file: 44 header bytes, then interleaved
// samples, all little-endian. The file appears under its final name only when complete.

#include <cstdint>
#include <string>
#include <vector>

namespace qmtts {

// Append an unsigned value, least significant byte first.
void put16(std::vector<std::uint8_t>& bytes, std::uint16_t value);
void put32(std::vector<std::uint8_t>& bytes, std::uint32_t value);

// Whether frames x channels 16-bit samples plus the header fit the 32-bit size fields.
bool fits_wav16(std::uint64_t frames, int channels);

// A complete file. NaN and infinities become 0, values are clamped to [-1, 1], scaled by
// 32767 and rounded with ties away from zero. The size fields are taken modulo 2^32, so
// callers check fits_wav16 first.
std::vector<std::uint8_t> wav16(const float* samples, std::uint64_t frames, int sample_rate, int channels);

// Writes bytes to a temporary file of the server's own in the folder (see own_temporaries.h),
// flushes it to storage and renames it over name in the same folder, which was held when the
// request was checked. On failure nothing of the server's is left, whatever was at name is
// untouched, and message says what failed. No other file is ever removed.
bool write_by_rename(int directory, const std::string& name, const std::vector<std::uint8_t>& bytes,
                     std::string& message);

}  // namespace qmtts
