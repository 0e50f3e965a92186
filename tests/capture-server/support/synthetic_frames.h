#pragma once
// Synthetic NV12 frames for the video tests: a diagonal gradient that moves with the
// frame's index, with the index burned into its top-left corner as 16 blocks of 16×16
// pixels (bright for a set bit, dark for a clear one, lowest bit first).

#include <cstdint>
#include <memory>

#include "capture-server/src/video/video_frame.h"

namespace qmaudio::testing {

inline constexpr int kCounterBits = 16;
inline constexpr int kCounterBlock = 16;

inline std::shared_ptr<NV12Image> gradient_image(int width, int height, int index) {
  auto image = NV12Image::allocate(width, height);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = image->luma() + y * image->lumaStride();
    for (int x = 0; x < width; ++x) {
      const int bit = x / kCounterBlock;
      if (y < kCounterBlock && bit < kCounterBits) {
        row[x] = (index >> bit) & 1 ? 235 : 16;
      } else {
        row[x] = static_cast<std::uint8_t>(16 + (x + y + 4 * index) % 220);
      }
    }
  }
  for (int y = 0; y < (height + 1) / 2; ++y) {
    std::uint8_t* row = image->chroma() + y * image->chromaStride();
    for (int x = 0; x < (width + 1) / 2; ++x) {
      row[2 * x] = static_cast<std::uint8_t>(64 + 128 * x / ((width + 1) / 2));
      row[2 * x + 1] = static_cast<std::uint8_t>(64 + 128 * y / ((height + 1) / 2));
    }
  }
  return image;
}

inline VideoFrameRef gradient_frame(int width, int height, int index, std::uint64_t ptsNs,
                                    std::uint64_t durationNs = 33'333'333) {
  return std::make_shared<const VideoFrame>(VideoFrame{gradient_image(width, height, index), ptsNs, durationNs});
}

// The index burned into a luma plane, as far as the frame's width holds its bits.
inline int burned_index(const std::uint8_t* luma, std::ptrdiff_t stride, int width) {
  int index = 0;
  for (int bit = 0; bit < kCounterBits && (bit + 1) * kCounterBlock <= width; ++bit) {
    const std::uint8_t centre = luma[(kCounterBlock / 2) * stride + bit * kCounterBlock + kCounterBlock / 2];
    if (centre > 128) index |= 1 << bit;
  }
  return index;
}

}  // namespace qmaudio::testing
