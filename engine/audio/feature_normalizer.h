#pragma once

#include <cstdint>
#include <vector>

#include "engine/audio/audio_tensor.h"

namespace engine::audio {

// Any other non-zero value behaves as all_features.
enum class FeatureNormalizeType : int32_t {
  none = 0,
  per_feature = 1,
  all_features = 2,
};

struct FeatureNormalizeOutput {
  AudioTensor features;  // {batch, n_features, time}
  AudioTensor mean;      // {batch, n_features} for per_feature, {batch} otherwise
  AudioTensor stddev;    // same shape as mean
};

// Standardises a batch of feature sequences [batch][feature][time], per feature or over all
// features, counting only each item's first seq_len[b] frames (clamped to [0, time]).
class FeatureNormalizer {
 public:
  FeatureNormalizeOutput compute(const std::vector<float>& features, const std::vector<int64_t>& seq_len,
                                 int64_t batch, int64_t n_features, int64_t time, FeatureNormalizeType type) const;
};

}  // namespace engine::audio
