/*
 * Turns spectra into mel values by weighted sums over frequency bins, optionally squaring the
 * input and taking the natural logarithm of the result. project_mel maps its two enum arguments to
 * one template instance, which treats batch × frames as a single run of rows, splits it among
 * workers and sums tiles of at most 64 frames. Workers write separate frames of the output and
 * otherwise share read-only data. Callers supply the filter spans in the form nonzero_spans
 * returns.
 */
#include "engine/audio/mel_projection.h"

#include <algorithm>
#include <cmath>

#include "engine/core/worker_threads.h"
#include "ggml-cpu-ext-libm.h"

namespace engine::audio {
namespace {

// Frames summed side by side, so the inner loop runs along contiguous frames of one bin.
constexpr int64_t kFrameTile = 64;
constexpr float kLogFloor = 5.9604645e-08f;  // 2^-24

template <MelInput Input, MelOutput Output>
void project_tile(const float* input, int64_t input_frames, int64_t t0, int64_t count, const MelProjection& p,
                  float* out_item, int64_t frames) {
  // Decided per tile: one non-finite value in any bin or frame puts all frames of the tile on full
  // sums. The test sees the value after squaring, so a finite input whose square overflows counts
  // too. Finite frames keep their results, as zero weights add nothing to them.
  bool full_sums = false;
  if (p.dense) {
    float poison[kFrameTile] = {};
    for (int64_t k = 0; k < p.bins; ++k) {
      const float* row = input + k * input_frames + t0;
      for (int64_t f = 0; f < count; ++f) {
        float v = row[f];
        if constexpr (Input == MelInput::squared) v = v * v;
        poison[f] += v * 0.0f;  // NaN once any term is not finite
      }
    }
    for (int64_t f = 0; f < count; ++f) full_sums = full_sums || std::isnan(poison[f]);
  }

  double sums[kFrameTile];
  for (int64_t m = 0; m < p.n_mels; ++m) {
    std::fill(sums, sums + count, 0.0);
    const int64_t lo = full_sums ? 0 : p.starts[m];
    const int64_t hi = full_sums ? p.bins : p.ends[m];
    const float* weights = p.weights + m * p.bins;
    for (int64_t k = lo; k < hi; ++k) {
      const double w = static_cast<double>(weights[k]);
      const float* row = input + k * input_frames + t0;
      for (int64_t f = 0; f < count; ++f) {
        float v = row[f];
        if constexpr (Input == MelInput::squared) v = v * v;
        sums[f] += static_cast<double>(v) * w;
      }
    }
    float* dst = out_item + m * frames + t0;
    for (int64_t f = 0; f < count; ++f) {
      const float value = static_cast<float>(sums[f]);
      if constexpr (Output == MelOutput::natural_log) {
        dst[f] = value + kLogFloor;
      } else {
        dst[f] = value;
      }
    }
    if constexpr (Output == MelOutput::natural_log) ggml_cpu_vec_logf(count, dst, dst);
  }
}

template <MelInput Input, MelOutput Output>
void project_all(const float* input, int64_t batch, int64_t input_frames, int64_t frames, const MelProjection& p,
                 float* out, size_t threads) {
  // An all-zero filter has start = bins and end = 0, hence the clamp of its negative length. With
  // 400 terms and 201 bins, min_rows is 65536 / 601 + 1 = 110 frames.
  int64_t terms = 0;
  for (int64_t m = 0; m < p.n_mels; ++m) terms += std::max<int64_t>(0, p.ends[m] - p.starts[m]);
  // A worker thread pays off from about this many multiply-adds on.
  const size_t min_rows = static_cast<size_t>(65536 / std::max<int64_t>(1, terms + p.bins) + 1);
  const size_t rows = static_cast<size_t>(batch * frames);
  core::run_worker_ranges(rows, core::resolve_worker_count(threads, rows, min_rows), [&](size_t, size_t begin, size_t end) {
    // A tile must not run past the end of its item, because the next item starts elsewhere in
    // memory. With 100 frames per item, row 130 is item 1, frame 30; a range ending at 200 then
    // gives tiles of 64 and 6 frames.
    for (int64_t row = static_cast<int64_t>(begin); row < static_cast<int64_t>(end);) {
      const int64_t b = row / frames;
      const int64_t t0 = row % frames;
      const int64_t count = std::min({kFrameTile, static_cast<int64_t>(end) - row, frames - t0});
      project_tile<Input, Output>(input + b * p.bins * input_frames, input_frames, t0, count, p,
                                  out + b * p.n_mels * frames, frames);
      row += count;
    }
  });
}

}  // namespace

// A row {0, 0.5, 0, 0.2, 0} gives start 1 and end 4: zeros between non-zero weights stay inside
// the span.
MelSpans nonzero_spans(const float* weights, int64_t n_mels, int64_t bins) {
  MelSpans spans;
  spans.starts.assign(static_cast<size_t>(n_mels), bins);
  spans.ends.assign(static_cast<size_t>(n_mels), 0);
  for (int64_t m = 0; m < n_mels; ++m) {
    const float* row = weights + m * bins;
    for (int64_t k = 0; k < bins; ++k) {
      if (row[k] != 0.0f) {
        spans.starts[m] = std::min(spans.starts[m], k);
        spans.ends[m] = k + 1;
      }
    }
  }
  return spans;
}

void project_mel(const float* input, int64_t batch, int64_t input_frames, int64_t frames,
                 const MelProjection& projection, MelInput input_kind, MelOutput output_kind, float* out,
                 size_t threads) {
  // Returning here leaves out untouched and keeps a zero frame count from becoming a divisor in
  // the row arithmetic.
  if (batch < 1 || frames < 1 || projection.n_mels < 1) return;
  const bool squared = input_kind == MelInput::squared;
  const bool log = output_kind == MelOutput::natural_log;
  if (squared && log) {
    project_all<MelInput::squared, MelOutput::natural_log>(input, batch, input_frames, frames, projection, out, threads);
  } else if (squared) {
    project_all<MelInput::squared, MelOutput::linear>(input, batch, input_frames, frames, projection, out, threads);
  } else if (log) {
    project_all<MelInput::as_is, MelOutput::natural_log>(input, batch, input_frames, frames, projection, out, threads);
  } else {
    project_all<MelInput::as_is, MelOutput::linear>(input, batch, input_frames, frames, projection, out, threads);
  }
}

}  // namespace engine::audio
