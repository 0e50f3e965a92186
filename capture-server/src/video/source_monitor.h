#pragma once
// What the monitor's view shows of one source while it runs, recording or not: whether it
// is ready, how many deliveries arrived in the last second, its newest picture (video
// sources) or its levels (audio sources).

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "capture-server/src/json/json_value.h"
#include "capture-server/src/video/latest_frame.h"
#include "capture-server/src/video/level_meter.h"

namespace qmaudio {

// A source is ready once its deliveries have run without a gap for the hold time, or at
// once when its first frame or its opening is enough.
struct Readiness {
  std::uint64_t holdNs = 0;
  std::uint64_t gapNs = 0;
  bool firstFrameIsEnough = false;
  bool openIsEnough = false;
  std::int64_t deliveredCount = 0;
  std::optional<std::uint64_t> openedNs;
  std::optional<std::uint64_t> runStartNs;
  std::optional<std::uint64_t> lastNs;

  void delivered(std::uint64_t t);
  bool ready(std::uint64_t nowNs) const;
};

class SourceMonitor {
 public:
  // The settings every source uses: a run of 0.5 s without a gap over 0.25 s.
  static constexpr std::uint64_t kHoldNs = 500'000'000;
  static constexpr std::uint64_t kGapNs = 250'000'000;

  SourceMonitor(std::shared_ptr<LatestFrame> frame, std::shared_ptr<LevelMeter> levels, std::uint64_t holdNs,
                std::uint64_t gapNs, bool firstFrameIsEnough, bool openIsEnough);

  const std::shared_ptr<LatestFrame> frame;
  const std::shared_ptr<LevelMeter> levels;

  // One video frame or audio buffer arrived with this host time.
  void delivered(std::uint64_t t);
  // The source's device or tap has started.
  void opened(std::uint64_t t);
  // A copy of the readiness state, for the view's count of ready sources.
  Readiness readiness();
  // The source's readiness, delivery and level object at the view's time; reading the
  // levels clears their clip flags.
  JsonObject json(std::uint64_t nowNs);

 private:
  std::mutex lock_;
  Readiness current_;
  std::deque<std::uint64_t> recentNs_;  // deliveries of the last second
};

}  // namespace qmaudio
