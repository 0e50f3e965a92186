#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace engine::audio {

// Transforms of one length run side by side, one per SIMD lane: a batch holds kFFTLanes
// sequences interleaved value by value, value i of lane l at [i·kFFTLanes + l]; a complex value
// k keeps its real parts at [2k·kFFTLanes] and its imaginary parts at [(2k+1)·kFFTLanes]. Every
// lane sees the same operations in the same order, so a sequence's result does not depend on
// its lane, on its neighbours or on the instruction set the batch runs on.
inline constexpr std::size_t kFFTLanes = 8;

// One level of the complex FFT under a LaneRealFFT: butterflies of `radix` over blocks of
// radix·m values; its twiddles start at float `twiddles`.
struct LaneFFTPass {
  std::size_t radix = 0;
  std::size_t m = 0;
  std::size_t twiddles = 0;
};

// Real transforms of a length whose only prime factors are 2, 3 and 5, a batch of kFFTLanes at a
// time. An even length n runs as a complex FFT of n/2 (even samples as real parts, odd samples as
// imaginary parts, which is the real batch as it lies) with a split step; an odd length as a
// complex FFT of n. The complex FFT splits by decimation in frequency, in place, with radix 4,
// 2, 3 and 5; its outputs are read in their scrambled order where they are used.
// Neither direction normalises. Immutable after construction: any number of threads may run one
// plan at once, each with its own scratch.
class LaneRealFFT {
 public:
  // Whether the length factors into 2, 3 and 5 only (1 does).
  static bool supports(std::size_t n);

  explicit LaneRealFFT(std::size_t n);

  std::size_t size() const { return size_; }
  std::size_t bins() const { return size_ / 2 + 1; }
  // Floats of scratch one call of either direction needs.
  std::size_t scratch_floats() const;

  // n samples per lane in, bins() complex values per lane out. `in` serves as a work buffer and
  // holds nothing useful afterwards.
  void forward(float* in, float* out, float* scratch) const;
  // bins() complex values per lane in, n samples per lane out. The input is taken as Hermitian:
  // the imaginary parts of the DC bin and, for an even length, the Nyquist bin are ignored.
  void inverse(const float* in, float* out, float* scratch) const;

 private:
  std::size_t size_;
  std::size_t complex_size_;  // n/2 for an even length, n for an odd one
  std::vector<LaneFFTPass> passes_;
  // Passes before this one sweep the whole data; from it on, block by block.
  std::size_t local_pass_ = 0;
  // Per pass, for p < m and k = 1 … radix-1: e^(-2πi·pk/(radix·m)) as (re, im).
  std::vector<float> twiddles_;
  // Position of each output of the complex FFT in its in-place result.
  std::vector<std::uint32_t> order_;
  // Split step of an even length: -i·e^(-2πik/n) for k = 0 … n/4, as (re, im).
  std::vector<float> split_twiddles_;
};

// kFFTLanes lines of `length` floats into the lane layout, each value times window[i] when a
// window is given: out[i·kFFTLanes + lane] = lines[lane][i] (· window[i]). A complex line is a
// line of twice as many floats, real and imaginary parts alternating.
void gather_lanes(const float* const* lines, const float* window, std::size_t length, float* out);

// The reverse for the first `count` lanes: lines[lane][i] = lanes[i·kFFTLanes + lane] · scale.
void scatter_lanes(const float* lanes, std::size_t length, float scale, float* const* lines, std::size_t count);

}  // namespace engine::audio
