#include "capture-server/src/video/latest_frame.h"

#include <algorithm>
#include <cmath>

namespace qmaudio {

LatestFrame::LatestFrame(std::shared_ptr<IImageEncoder> encoder) : encoder_(std::move(encoder)) {}

std::optional<LatestFrame::Size> LatestFrame::storedSize(int width, int height, int maxWidth) {
  if (width <= 0 || height <= 0) return std::nullopt;
  if (width <= maxWidth) return Size{width, height};
  const auto scaled = std::llround(static_cast<double>(maxWidth) * height / width);
  return Size{maxWidth, static_cast<int>(std::max<long long>(1, scaled))};
}

void LatestFrame::offer(const NV12Image& image, std::uint64_t atNs) {
  {
    std::lock_guard guard(lock_);
    // A frame older than the last one kept is never thinned away.
    if (lastKeptNs_ && atNs >= *lastKeptNs_ && (atNs - *lastKeptNs_) + kSlackNs < minIntervalNs) return;
    lastKeptNs_ = atNs;
  }
  // Encoding runs outside the lock; of two frames encoded at once, the later to finish wins.
  const auto size = storedSize(image.width(), image.height(), maxWidth);
  if (!size || !encoder_) return;
  auto picture = std::make_shared<Picture>();
  picture->data = encoder_->jpeg(image, size->width, size->height, kQuality);
  if (picture->data.empty()) return;
  picture->atNs = atNs;
  std::lock_guard guard(lock_);
  latest_ = std::move(picture);
  encoded_ += 1;
}

std::shared_ptr<const LatestFrame::Picture> LatestFrame::latest() {
  std::lock_guard guard(lock_);
  return latest_;
}

std::int64_t LatestFrame::encoded() {
  std::lock_guard guard(lock_);
  return encoded_;
}

}  // namespace qmaudio
