#pragma once
// A captured video frame as the capture devices deliver it: an NV12 picture (a full-size
// luma plane and a half-size plane of interleaved Cb/Cr samples, each with its own row
// stride) stamped with its host-clock time and duration. Pictures are shared, never
// copied: a frame held back, kept as the last one or restamped points at the same pixels.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace qmaudio {

class NV12Image {
 public:
  // Planes with rows padded to 64 bytes; luma and chroma start at black (16 and 128 in
  // video range, 0 and 128 in full range).
  static std::shared_ptr<NV12Image> allocate(int width, int height, bool fullRange = false);
  // Planes that live elsewhere (a device's buffer pool); `owner` keeps them alive.
  NV12Image(int width, int height, bool fullRange, std::uint8_t* luma, std::ptrdiff_t lumaStride, std::uint8_t* chroma,
            std::ptrdiff_t chromaStride, std::shared_ptr<void> owner);

  int width() const { return width_; }
  int height() const { return height_; }
  // Luma 0..255 rather than 16..235; the matrix is BT.709 either way, as cameras and
  // screen captures deliver.
  bool fullRange() const { return fullRange_; }
  std::uint8_t* luma() const { return luma_; }
  std::ptrdiff_t lumaStride() const { return lumaStride_; }
  // Cb, Cr pairs, one per 2×2 block of pixels; (height + 1) ÷ 2 rows.
  std::uint8_t* chroma() const { return chroma_; }
  std::ptrdiff_t chromaStride() const { return chromaStride_; }

 private:
  int width_;
  int height_;
  bool fullRange_;
  std::uint8_t* luma_;
  std::ptrdiff_t lumaStride_;
  std::uint8_t* chroma_;
  std::ptrdiff_t chromaStride_;
  std::shared_ptr<void> owner_;
};

struct VideoFrame {
  std::shared_ptr<const NV12Image> image;  // nothing for a frame that carries no picture
  std::uint64_t ptsNs = 0;                 // host-clock presentation time
  std::uint64_t durationNs = 0;            // 0 when the device gave none
};

using VideoFrameRef = std::shared_ptr<const VideoFrame>;

}  // namespace qmaudio
