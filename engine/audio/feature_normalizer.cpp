/*
 * Standardises each batch item to roughly zero mean and unit deviation, either per feature row or
 * over the whole item. The input is copied into the output and rewritten there, while statistics
 * come from the valid frames only. The modes treat the frames after the valid length differently.
 */
#include "engine/audio/feature_normalizer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace engine::audio {
namespace {

// Added to every computed deviation, so constant input divides by 1e-5 instead of zero.
constexpr float kStddevFloor = 1e-5f;

}  // namespace

FeatureNormalizeOutput FeatureNormalizer::compute(const std::vector<float>& features,
                                                  const std::vector<int64_t>& seq_len, int64_t batch,
                                                  int64_t n_features, int64_t time,
                                                  FeatureNormalizeType type) const {
  // The checked count also rejects negative dimensions, so the casts and products below work on
  // proven sizes.
  const auto count = shape_element_count({batch, n_features, time});
  if (!count || *count != features.size()) throw std::runtime_error("FeatureNormalizer input size mismatch");
  if (seq_len.size() != static_cast<size_t>(batch)) throw std::runtime_error("FeatureNormalizer seq_len size mismatch");

  FeatureNormalizeOutput output;
  output.features = AudioTensor{features, {batch, n_features, time}};
  float* out = output.features.data.data();
  // A negative length counts as 0 and one beyond the buffer as `time`, which keeps the loops in
  // bounds.
  auto valid_frames = [&](int64_t b) { return std::clamp<int64_t>(seq_len[b], 0, time); };

  if (type == FeatureNormalizeType::none) {
    output.mean = AudioTensor{std::vector<float>(static_cast<size_t>(batch), 0.0f), {batch}};
    output.stddev = output.mean;
    return output;
  }

  if (type == FeatureNormalizeType::per_feature) {
    output.mean = AudioTensor{std::vector<float>(static_cast<size_t>(batch * n_features), 0.0f), {batch, n_features}};
    output.stddev = output.mean;
    for (int64_t b = 0; b < batch; ++b) {
      const int64_t valid = valid_frames(b);
      for (int64_t f = 0; f < n_features; ++f) {
        float* row = out + (b * n_features + f) * time;
        float& mean = output.mean.data[b * n_features + f];
        float& stddev = output.stddev.data[b * n_features + f];
        // Without valid frames there is nothing to average, so the row is zeroed and the deviation
        // is just the floor.
        if (valid < 1) {
          mean = 0.0f;
          stddev = kStddevFloor;
          std::fill(row, row + time, 0.0f);
          continue;
        }
        float sum = 0.0f;
        for (int64_t t = 0; t < valid; ++t) sum += row[t];
        mean = sum / static_cast<float>(valid);
        float squares = 0.0f;
        for (int64_t t = 0; t < valid; ++t) squares += (row[t] - mean) * (row[t] - mean);
        // Uses the sample deviation, dividing by valid − 1, which needs two frames. Values 1, 2, 3
        // have mean 2 and squares 2, giving 1 + 1e-5.
        stddev = valid >= 2 ? std::sqrt(squares / static_cast<float>(valid - 1)) + kStddevFloor : kStddevFloor;
        for (int64_t t = 0; t < valid; ++t) row[t] = (row[t] - mean) / stddev;
        // Padding is cleared so that stale values do not mix with normalised ones.
        std::fill(row + valid, row + time, 0.0f);
      }
    }
    return output;
  }

  output.mean = AudioTensor{std::vector<float>(static_cast<size_t>(batch), 0.0f), {batch}};
  output.stddev = output.mean;
  for (int64_t b = 0; b < batch; ++b) {
    const int64_t valid = valid_frames(b);
    const int64_t n = valid * n_features;
    float* item = out + b * n_features * time;
    float sum = 0.0f;
    for (int64_t f = 0; f < n_features; ++f) {
      for (int64_t t = 0; t < valid; ++t) sum += item[f * time + t];
    }
    const float mean = n >= 1 ? sum / static_cast<float>(n) : 0.0f;
    float squares = 0.0f;
    for (int64_t f = 0; f < n_features; ++f) {
      for (int64_t t = 0; t < valid; ++t) squares += (item[f * time + t] - mean) * (item[f * time + t] - mean);
    }
    const float stddev = n >= 2 ? std::sqrt(squares / static_cast<float>(n - 1)) + kStddevFloor : kStddevFloor;
    // Covers padded frames too: they are shifted and scaled like the rest, not zeroed as in
    // per_feature.
    for (int64_t i = 0; i < n_features * time; ++i) item[i] = (item[i] - mean) / stddev;
    output.mean.data[b] = mean;
    output.stddev.data[b] = stddev;
  }
  return output;
}

}  // namespace engine::audio
