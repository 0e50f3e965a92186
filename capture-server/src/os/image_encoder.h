#pragma once
// The system's still-image encoder, which turns a video frame into a small JPEG for
// previews.

#include <cstdint>
#include <memory>
#include <vector>

#include "capture-server/src/video/video_frame.h"

namespace qmaudio {

class IImageEncoder {
 public:
  virtual ~IImageEncoder() = default;
  // The picture scaled to width × height (high-quality downsampling) as an sRGB JPEG of the
  // given quality (0 to 1); empty when it cannot be made. Callable from any thread.
  virtual std::vector<std::uint8_t> jpeg(const NV12Image& image, int width, int height, double quality) = 0;
};

}  // namespace qmaudio
