#pragma once

#include <cstdint>
#include <optional>

namespace engine::audio {

struct ProbabilitySegmenterConfig {
  float threshold = 0.5f;
  int64_t min_speech = 0;   // shortest segment kept, in the units of the positions pushed
  int64_t min_silence = 0;  // quiet stretch that closes a segment
};

struct ProbabilitySegment {
  int64_t start = 0;
  int64_t end = 0;
  float mean_probability = 0.0f;  // over the frames at or above the threshold
};

// Turns per-frame speech probabilities into speech segments. A frame at or above the threshold
// opens or extends the segment; once a quiet frame starts at least min_silence after the
// segment's end, the segment closes and is returned when it spans at least min_speech.
class ProbabilitySegmenter {
 public:
  explicit ProbabilitySegmenter(ProbabilitySegmenterConfig config);

  // One frame covering positions [start, end). A NaN probability counts as below the threshold.
  std::optional<ProbabilitySegment> push(float probability, int64_t start, int64_t end);
  // Closes the stream; the segmenter can be fed again afterwards.
  std::optional<ProbabilitySegment> finish();

 private:
  std::optional<ProbabilitySegment> close();

  ProbabilitySegmenterConfig config_;
  bool active_ = false;
  int64_t segment_start_ = 0;
  int64_t segment_end_ = 0;
  double probability_sum_ = 0.0;
  int64_t frame_count_ = 0;
};

}  // namespace engine::audio
