#include "capture-server/src/video/screen_geometry.h"

#include <algorithm>
#include <cstdint>

namespace qmaudio::ScreenGeometry {

Size fit(int width, int height, int maxWidth) {
  if (width < 1 || height < 1) return {2, 2};
  std::int64_t w = width;
  std::int64_t h = height;
  if (w > maxWidth) {
    // Rounded half away from zero; both factors are positive here.
    h = (2 * h * maxWidth + w) / (2 * w);
    w = maxWidth;
  }
  const auto even = [](std::int64_t v) { return static_cast<int>(std::max<std::int64_t>(2, v - v % 2)); };
  return {even(w), even(h)};
}

}  // namespace qmaudio::ScreenGeometry
