/*
 * Makes NV12 pictures, either black ones with both planes in a single buffer or wrappers around
 * planes owned elsewhere.
 */
#include "capture-server/src/video/video_frame.h"

#include <cstring>

namespace qmaudio {

NV12Image::NV12Image(int width, int height, bool fullRange, std::uint8_t* luma, std::ptrdiff_t lumaStride,
                     std::uint8_t* chroma, std::ptrdiff_t chromaStride, std::shared_ptr<void> owner)
    : width_(width),
      height_(height),
      fullRange_(fullRange),
      luma_(luma),
      lumaStride_(lumaStride),
      chroma_(chroma),
      chromaStride_(chromaStride),
      owner_(std::move(owner)) {}

std::shared_ptr<NV12Image> NV12Image::allocate(int width, int height, bool fullRange) {
  // Rounds up to a multiple of 64: 1300 gives 1344, 1920 stays. Sizes below 1 are raised for the
  // buffer only.
  const std::ptrdiff_t stride = (static_cast<std::ptrdiff_t>(width < 1 ? 1 : width) + 63) / 64 * 64;
  const std::ptrdiff_t lumaRows = height < 1 ? 1 : height;
  // Rounded up so that an odd last row has chroma too: 1081 rows need 541.
  const std::ptrdiff_t chromaRows = (lumaRows + 1) / 2;
  auto storage =
      std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(stride * (lumaRows + chromaRows)));
  std::uint8_t* luma = storage->data();
  std::uint8_t* chroma = luma + stride * lumaRows;
  std::memset(luma, fullRange ? 0 : 16, static_cast<std::size_t>(stride * lumaRows));
  std::memset(chroma, 128, static_cast<std::size_t>(stride * chromaRows));
  // The picture owns the buffer, so the plane pointers stay valid as long as it lives.
  return std::make_shared<NV12Image>(width, height, fullRange, luma, stride, chroma, stride, std::move(storage));
}

}  // namespace qmaudio
