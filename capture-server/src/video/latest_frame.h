#pragma once
// The newest picture of a video source as a small JPEG, for the monitor's view and its
// frames route. Frames are thinned to fifteen a second before any image work, and wide
// ones are scaled down to 640 pixels.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "capture-server/src/os/image_encoder.h"
#include "capture-server/src/video/video_frame.h"

namespace qmaudio {

class LatestFrame {
 public:
  struct Picture {
    std::vector<std::uint8_t> data;  // JPEG
    std::uint64_t atNs = 0;          // the frame's host time
  };
  struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
  };

  static constexpr std::uint64_t kMinIntervalNs = 66'666'667;  // 1/15 s
  static constexpr std::uint64_t kSlackNs = 2'000'000;         // a frame this early still counts
  static constexpr int kMaxWidth = 640;
  static constexpr double kQuality = 0.7;

  // `encoder` is shared by every monitor of the process.
  explicit LatestFrame(std::shared_ptr<IImageEncoder> encoder);

  const std::uint64_t minIntervalNs = kMinIntervalNs;
  const int maxWidth = kMaxWidth;

  // A new frame of the source; kept when a fifteenth of a second has passed since the
  // last one kept.
  void offer(const NV12Image& image, std::uint64_t atNs);
  // The newest JPEG and its time, or nothing yet.
  std::shared_ptr<const Picture> latest();
  std::int64_t encoded();

  // The stored size of a width × height frame: as it is up to `maxWidth`, else `maxWidth`
  // wide with the height in proportion. Nothing for an empty frame.
  static std::optional<Size> storedSize(int width, int height, int maxWidth);

 private:
  std::shared_ptr<IImageEncoder> encoder_;
  std::mutex lock_;
  std::optional<std::uint64_t> lastKeptNs_;
  std::shared_ptr<const Picture> latest_;
  std::int64_t encoded_ = 0;
};

}  // namespace qmaudio
