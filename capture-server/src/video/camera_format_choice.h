#pragma once
// Which capture format and frame duration a camera is asked for, from what it offers and
// what the request wanted.

#include <optional>
#include <vector>

#include "capture-server/src/video/media_time.h"

namespace qmaudio::CameraFormatChoice {

// One format of the camera, in the camera's own order: the highest maximum and the lowest
// minimum rate over its frame-rate ranges (both 0 without ranges).
struct Format {
  int width = 0;
  int height = 0;
  double maxFps = 0;
  double minFps = 0;
};

// One frame-rate range as its shortest and longest frame duration.
struct Range {
  MediaTime min;
  MediaTime max;
};

struct Pick {
  int index = 0;  // into the camera's format list
  int fps = 0;
  bool operator==(const Pick&) const = default;
};

// The exact size holding the rate; else the largest format within the wanted size capped
// at 1920×1080, preferring one that holds the rate.
std::optional<Pick> pick(const std::vector<Format>& formats, int width, int height, int fps);

// 1/fps when a range holds it, else the range end whose rate is nearest to fps.
std::optional<MediaTime> frameDuration(const std::vector<Range>& ranges, int fps);

}  // namespace qmaudio::CameraFormatChoice
