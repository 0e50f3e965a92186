#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/audio/mel_filterbank.h"

namespace engine::audio {

// Projection of spectra laid out [batch][bins][frames] onto mel filters, shared by the mel
// filterbank, the mel spectrograms and the Whisper extractor. Each output is the sum, in double
// precision and ascending bin order, of the widened input (or its float square) times the widened
// weight, rounded to float; a filter's sum touches only its span of non-zero weights.
struct MelProjection {
  const float* weights = nullptr;  // n_mels rows of bins weights
  int64_t n_mels = 0;
  int64_t bins = 0;
  const int64_t* starts = nullptr;  // per filter, the span of bins its sum runs over
  const int64_t* ends = nullptr;
  // The sums stand for sums over every bin: a non-finite input then reaches every filter, as the
  // zero weights outside a span would carry it (0 × inf), so such frames are summed in full.
  bool dense = true;
};

enum class MelInput { as_is, squared };
enum class MelOutput { linear, natural_log };  // natural_log: ln(value + 2^-24) in float

struct MelSpans {
  std::vector<int64_t> starts;  // bins when the row is all zero
  std::vector<int64_t> ends;    // 0 when the row is all zero
};
MelSpans nonzero_spans(const float* weights, int64_t n_mels, int64_t bins);

// Projects frames [0, frames) of inputs that hold `input_frames` frames per bin into
// out[batch][n_mels][frames], over at most `threads` workers (0: one per hardware thread).
void project_mel(const float* input, int64_t batch, int64_t input_frames, int64_t frames,
                 const MelProjection& projection, MelInput input_kind, MelOutput output_kind, float* out,
                 size_t threads);

// MelFilterbank::compute_custom_sparse_from_magnitude with its checks, spread over `threads`
// workers for callers that have a thread count.
AudioTensor project_sparse_from_magnitude(const std::vector<float>& magnitude, int64_t batch, int64_t bins,
                                          int64_t total_frames, int64_t frames, const SparseMelFilterbank& filterbank,
                                          size_t threads);

}  // namespace engine::audio
