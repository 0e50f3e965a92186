#include "capture-server/src/video/audio_source_segment.h"

#include "capture-server/src/video/video_source_recorder.h"

namespace qmaudio::AudioSourceSegment {

namespace {

// Called with the lock held.
bool withoutSamples(const SourceStats& stats, bool hadFile, bool emptyFile) {
  return hadFile && (!stats.firstSampleNs || emptyFile);
}

}  // namespace

void cut(SourceStats& stats, bool hadFile, bool emptyFile, bool armedWithoutFile) {
  std::lock_guard guard(stats.lock);
  const bool neverOpened = !hadFile && armedWithoutFile && stats.state != RecorderState::failed;
  if ((withoutSamples(stats, hadFile, emptyFile) || neverOpened) && !stats.segmentReason)
    stats.segmentReason = RecorderFailure::noSamples;
}

void stop(SourceStats& stats, bool hadFile, bool emptyFile, bool armedWithoutFile) {
  bool noSamples = false;
  {
    std::lock_guard guard(stats.lock);
    noSamples = withoutSamples(stats, hadFile, emptyFile);
  }
  if (noSamples) {
    stats.fail(RecorderFailure::noSamples);
  } else if (!hadFile && armedWithoutFile) {
    stats.fail(RecorderFailure::stoppedBeforeStart);
  }
  std::lock_guard guard(stats.lock);
  if (stats.state != RecorderState::failed) stats.state = RecorderState::stopped;
}

std::string listText(const std::vector<int>& values) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + std::to_string(values[i]);
  return text + "]";
}

JsonArray json(const std::vector<int>& values) {
  JsonArray array;
  for (int value : values) array.emplace_back(static_cast<std::int64_t>(value));
  return array;
}

}  // namespace qmaudio::AudioSourceSegment
