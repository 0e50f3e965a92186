#include "capture-server/src/video/media_time.h"

namespace qmaudio {

std::optional<int> MediaTime::compare(const MediaTime& a, const MediaTime& b) {
  if (!a.isNumeric() || !b.isNumeric()) return std::nullopt;
  // Cross-multiplied in 128 bits, so differing timescales compare without rounding.
  const __int128 left = static_cast<__int128>(a.value) * b.timescale;
  const __int128 right = static_cast<__int128>(b.value) * a.timescale;
  return left < right ? -1 : (left > right ? 1 : 0);
}

}  // namespace qmaudio
