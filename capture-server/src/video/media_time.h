#pragma once
// A media time stamp as the capture frameworks hand it over: a rational number of seconds
// (value ÷ timescale) with flags for the times that are not numbers.

#include <cstdint>
#include <optional>

namespace qmaudio {

struct MediaTime {
  enum Flags : std::uint32_t {
    valid = 1,
    hasBeenRounded = 2,
    positiveInfinity = 4,
    negativeInfinity = 8,
    indefinite = 16,
  };

  std::int64_t value = 0;
  std::int32_t timescale = 0;
  std::uint32_t flags = 0;  // an all-zero time is invalid

  static MediaTime make(std::int64_t value, std::int32_t timescale) { return {value, timescale, valid}; }

  bool isValid() const { return (flags & valid) != 0 && timescale > 0; }
  // Valid and neither infinite nor indefinite.
  bool isNumeric() const { return isValid() && (flags & (positiveInfinity | negativeInfinity | indefinite)) == 0; }
  double seconds() const { return static_cast<double>(value) / timescale; }

  // Exact comparison of two numeric times: negative, zero or positive; nothing when either
  // is not numeric.
  static std::optional<int> compare(const MediaTime& a, const MediaTime& b);

  bool operator==(const MediaTime&) const = default;  // the same representation
};

}  // namespace qmaudio
