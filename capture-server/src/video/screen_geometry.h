#pragma once
// The size a screen or window capture is encoded at: within a maximum width, aspect
// kept, and even in both dimensions as the video encoder requires.

namespace qmaudio::ScreenGeometry {

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

Size fit(int width, int height, int maxWidth);

}  // namespace qmaudio::ScreenGeometry
