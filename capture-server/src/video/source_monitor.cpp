/*
 * Keeps one source's delivery times under a lock and turns them into readiness, a delivery rate
 * and level readings. Host times come in through delivered and opened; json copies the shared
 * state under the lock, then works out the answer and reads the picture and levels after releasing
 * it. The times passed in must come from one clock, since gaps and ages are plain differences.
 */
#include "capture-server/src/video/source_monitor.h"

#include <algorithm>
#include <cmath>

namespace qmaudio {

namespace {

constexpr std::uint64_t kSecondNs = 1'000'000'000;

}  // namespace

void Readiness::delivered(std::uint64_t t) {
  deliveredCount += 1;
  // The distance is taken both ways because times may arrive out of order and an unsigned
  // subtraction would wrap. A slightly older time continues the run but does not move lastNs back.
  const bool continues = lastNs && (t >= *lastNs ? t - *lastNs : *lastNs - t) <= gapNs;
  if (continues) {
    lastNs = std::max(*lastNs, t);
  } else {
    runStartNs = t;
    lastNs = t;
  }
}

bool Readiness::ready(std::uint64_t nowNs) const {
  if (openIsEnough) return openedNs.has_value();
  if (!runStartNs || !lastNs) return false;
  if (firstFrameIsEnough) return true;
  const bool live = *lastNs >= nowNs || nowNs - *lastNs <= gapNs;
  // With a hold of 500 ms and a gap of 250 ms, deliveries at 0, 200, 400 and 600 ms make the
  // source ready from the last one until 850 ms.
  return live && *lastNs - *runStartNs >= holdNs;
}

SourceMonitor::SourceMonitor(std::shared_ptr<LatestFrame> frame, std::shared_ptr<LevelMeter> levels,
                             std::uint64_t holdNs, std::uint64_t gapNs, bool firstFrameIsEnough, bool openIsEnough)
    : frame(std::move(frame)), levels(std::move(levels)) {
  current_.holdNs = holdNs;
  current_.gapNs = gapNs;
  current_.firstFrameIsEnough = firstFrameIsEnough;
  current_.openIsEnough = openIsEnough;
}

void SourceMonitor::delivered(std::uint64_t t) {
  std::lock_guard guard(lock_);
  current_.delivered(t);
  std::erase_if(recentNs_, [t](std::uint64_t e) { return t >= e + kSecondNs; });
  recentNs_.push_back(t);
}

void SourceMonitor::opened(std::uint64_t t) {
  std::lock_guard guard(lock_);
  current_.openedNs = t;
}

Readiness SourceMonitor::readiness() {
  std::lock_guard guard(lock_);
  return current_;
}

JsonObject SourceMonitor::json(std::uint64_t nowNs) {
  Readiness state;
  std::int64_t fps = 0;
  {
    std::lock_guard guard(lock_);
    state = current_;
    // Filtered again here because old entries are dropped only when a delivery arrives; otherwise
    // the rate would stay up after the source goes quiet.
    fps = std::count_if(recentNs_.begin(), recentNs_.end(), [nowNs](std::uint64_t e) { return nowNs < e + kSecondNs; });
  }
  JsonObject object;
  object["ready"] = state.ready(nowNs);
  object["delivered"] = static_cast<long long>(state.deliveredCount);
  object["fps"] = static_cast<long long>(fps);
  if (frame) object["hasFrame"] = frame->latest() != nullptr;
  if (!levels) return object;

  // Only a source that counts as ready once opened can go stale: its tap delivers nothing
  // while the system is silent, so the time since the last delivery is silence too.
  std::uint64_t gap = 0;
  if (state.openIsEnough) {
    const std::optional<std::uint64_t> ref = state.lastNs ? state.lastNs : state.openedNs;
    // With a gap limit of 250 ms, 400 ms without a delivery adds 400 ms of silence, while 200 ms
    // adds none.
    if (ref && *ref < nowNs && nowNs - *ref > state.gapNs) gap = nowNs - *ref;
    const auto zeroNs = static_cast<std::uint64_t>(
        std::llround(static_cast<double>(levels->zeroFrames()) * 1e9 / levels->sampleRate()));
    object["soundlessMs"] = static_cast<long long>((gap + zeroNs) / 1'000'000);
  }
  const bool stale = gap > 0;
  JsonArray channels;
  for (const ChannelLevel& level : levels->read()) {
    JsonObject entry;
    entry["peakDb"] = stale ? LevelMeter::kFloorDb : level.peakDb;
    entry["rmsDb"] = stale ? LevelMeter::kFloorDb : level.rmsDb;
    entry["clipped"] = level.clipped;
    entry["silentMs"] = static_cast<long long>((gap + level.silentForNs) / 1'000'000);
    channels.emplace_back(std::move(entry));
  }
  object["levels"] = std::move(channels);
  return object;
}

}  // namespace qmaudio
