#include "capture-server/src/video/camera_format_choice.h"

#include <algorithm>
#include <cmath>

namespace qmaudio::CameraFormatChoice {

namespace {

// Rates are reported as reals such as 29.995; a hundredth of slack keeps those usable at 30.
bool holds(const Format& format, int fps) { return format.minFps - 0.01 <= fps && fps <= format.maxFps + 0.01; }

std::int64_t area(const Format& format) { return static_cast<std::int64_t>(format.width) * format.height; }

}  // namespace

std::optional<Pick> pick(const std::vector<Format>& formats, int width, int height, int fps) {
  for (std::size_t i = 0; i < formats.size(); ++i)
    if (formats[i].width == width && formats[i].height == height && holds(formats[i], fps))
      return Pick{static_cast<int>(i), fps};

  const int max_width = std::min(width, 1920);
  const int max_height = std::min(height, 1080);
  std::optional<std::size_t> holding;  // the largest candidate that holds fps
  std::optional<std::size_t> largest;  // the largest of all, then the fastest
  for (std::size_t i = 0; i < formats.size(); ++i) {
    const Format& f = formats[i];
    if (f.width > max_width || f.height > max_height) continue;
    if (holds(f, fps) && (!holding || area(f) > area(formats[*holding]))) holding = i;
    if (!largest || area(f) > area(formats[*largest]) ||
        (area(f) == area(formats[*largest]) && f.maxFps > formats[*largest].maxFps))
      largest = i;
  }
  if (holding) return Pick{static_cast<int>(*holding), fps};
  if (!largest) return std::nullopt;
  const double floor_fps = std::floor(formats[*largest].maxFps);
  return Pick{static_cast<int>(*largest), std::max(1, static_cast<int>(floor_fps))};
}

std::optional<MediaTime> frameDuration(const std::vector<Range>& ranges, int fps) {
  if (fps < 1 || ranges.empty()) return std::nullopt;
  const MediaTime wanted = MediaTime::make(1, fps);
  for (const Range& range : ranges) {
    const std::optional<int> low = MediaTime::compare(range.min, wanted);
    const std::optional<int> high = MediaTime::compare(range.max, wanted);
    if (low && high && *low <= 0 && *high >= 0) return wanted;
  }
  std::optional<MediaTime> best;
  double best_distance = 0;
  for (const Range& range : ranges) {
    for (const MediaTime& end : {range.min, range.max}) {
      if (!end.isNumeric() || end.value <= 0) continue;
      const double distance = std::abs(1.0 / end.seconds() - fps);
      if (!best || distance < best_distance) {
        best = end;
        best_distance = distance;
      }
    }
  }
  return best;
}

}  // namespace qmaudio::CameraFormatChoice
