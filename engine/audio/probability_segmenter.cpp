/*
 * Tracks at most one open segment and ends it through close, which decides whether it is long
 * enough to report. A stream needs a final finish call, or a segment still open at its end is not
 * returned.
 */
#include "engine/audio/probability_segmenter.h"

namespace engine::audio {

ProbabilitySegmenter::ProbabilitySegmenter(ProbabilitySegmenterConfig config) : config_(config) {}

// With min_silence 30 and a segment ending at 100, a quiet frame starting at 120 keeps it open and
// one at 130 closes it.
std::optional<ProbabilitySegment> ProbabilitySegmenter::push(float probability, int64_t start, int64_t end) {
  if (probability >= config_.threshold) {
    if (!active_) {
      active_ = true;
      segment_start_ = start;
      probability_sum_ = 0.0;
      frame_count_ = 1;
    } else {
      ++frame_count_;
    }
    segment_end_ = end;
    probability_sum_ += static_cast<double>(probability);
    return std::nullopt;
  }
  // A short pause neither extends the open segment nor counts in its mean.
  if (active_ && start - segment_end_ >= config_.min_silence) return close();
  return std::nullopt;
}

std::optional<ProbabilitySegment> ProbabilitySegmenter::finish() {
  if (!active_) return std::nullopt;
  return close();
}

std::optional<ProbabilitySegment> ProbabilitySegmenter::close() {
  // Cleared before the length test, so a segment that is too short is dropped for good.
  active_ = false;
  if (segment_end_ - segment_start_ < config_.min_speech) return std::nullopt;
  return ProbabilitySegment{segment_start_, segment_end_,
                            static_cast<float>(probability_sum_ / static_cast<double>(frame_count_))};
}

}  // namespace engine::audio
