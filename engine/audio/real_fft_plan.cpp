/*
 * Runs real FFTs in both directions along one axis of an array whose strides are given in bytes.
 * Plans and free functions check the layout and then share transform_lines, which numbers the
 * lines across the other dimensions, packs them into groups of kFFTLanes and spreads the groups
 * over workers. Each group is gathered into lane buffers, transformed by the kernel and scattered
 * back with the scale applied. The shape counts real samples along the axis in both directions, so
 * the complex side holds n / 2 + 1 values there.
 */
#include "engine/audio/real_fft_plan.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/audio/lane_fft.h"
#include "engine/audio/parallel_blocks.h"
#include "engine/audio/real_fft_kernel.h"
#include "engine/core/worker_threads.h"

namespace engine::audio {
namespace {

// Byte offsets of the lines of an array along one axis, the lines numbered in row-major order of
// the other dimensions.
class LineWalker {
 public:
  LineWalker(const std::vector<size_t>& shape, const std::vector<std::ptrdiff_t>& stride_in,
             const std::vector<std::ptrdiff_t>& stride_out, size_t axis) {
    // Shape {4, 512, 2} along axis 1 leaves dims_ {4, 2} and 8 lines. A one-dimensional shape
    // leaves no dimension and lines_ stays 1; a zero dimension makes it 0.
    for (size_t d = 0; d < shape.size(); ++d) {
      if (d == axis) continue;
      dims_.push_back(shape[d]);
      stride_in_.push_back(stride_in[d]);
      stride_out_.push_back(stride_out[d]);
      lines_ *= shape[d];
    }
    index_.assign(dims_.size(), 0);
  }

  size_t lines() const { return lines_; }
  std::ptrdiff_t in_offset() const { return in_offset_; }
  std::ptrdiff_t out_offset() const { return out_offset_; }

  void seek(size_t line) {
    in_offset_ = 0;
    out_offset_ = 0;
    for (size_t d = dims_.size(); d-- > 0;) {
      index_[d] = line % dims_[d];
      line /= dims_[d];
      in_offset_ += static_cast<std::ptrdiff_t>(index_[d]) * stride_in_[d];
      out_offset_ += static_cast<std::ptrdiff_t>(index_[d]) * stride_out_[d];
    }
  }

  // Counts up like an odometer in the same order as seek, without divisions. Past the last line
  // every index wraps and both offsets are back at 0.
  void next() {
    for (size_t d = dims_.size(); d-- > 0;) {
      in_offset_ += stride_in_[d];
      out_offset_ += stride_out_[d];
      if (++index_[d] < dims_[d]) return;
      // This dimension has run its full length: take its whole travel back and carry into the next
      // slower one.
      in_offset_ -= static_cast<std::ptrdiff_t>(dims_[d]) * stride_in_[d];
      out_offset_ -= static_cast<std::ptrdiff_t>(dims_[d]) * stride_out_[d];
      index_[d] = 0;
    }
  }

 private:
  std::vector<size_t> dims_;
  std::vector<std::ptrdiff_t> stride_in_;
  std::vector<std::ptrdiff_t> stride_out_;
  std::vector<size_t> index_;
  size_t lines_ = 1;
  std::ptrdiff_t in_offset_ = 0;
  std::ptrdiff_t out_offset_ = 0;
};

template <typename T>
const T* at_byte(const T* base, std::ptrdiff_t offset) {
  return reinterpret_cast<const T*>(reinterpret_cast<const char*>(base) + offset);
}
template <typename T>
T* at_byte(T* base, std::ptrdiff_t offset) {
  return reinterpret_cast<T*>(reinterpret_cast<char*>(base) + offset);
}

// Runs one direction over every line, the lines split over workers and transformed kFFTLanes at
// a time: each group is gathered whole into the kernel's lane layout before it is scattered back,
// scaled, so a line may be written over its own input. InT and OutT are the element types of the
// input and output sides.
template <bool Forward, typename InT, typename OutT>
void transform_lines(const RealFFTKernel& kernel, const std::vector<size_t>& shape,
                     const std::vector<std::ptrdiff_t>& stride_in, const std::vector<std::ptrdiff_t>& stride_out,
                     size_t axis, const InT* in, OutT* out, float scale, size_t threads) {
  const size_t n = kernel.fft_size();
  // A real signal needs just bins() = n / 2 + 1 complex values per line, such as 257 for n = 512.
  const size_t in_length = Forward ? n : kernel.bins();
  const size_t out_length = Forward ? kernel.bins() : n;
  // Floats per value: a complex value takes two lane groups.
  constexpr size_t in_parts = sizeof(InT) / sizeof(float);
  constexpr size_t out_parts = sizeof(OutT) / sizeof(float);
  const std::ptrdiff_t step_in = stride_in[axis];
  const std::ptrdiff_t step_out = stride_out[axis];

  // This walker only counts; an empty dimension gives 0 lines and ends the call before seek could
  // divide by it.
  const size_t lines = LineWalker(shape, stride_in, stride_out, axis).lines();
  if (lines == 0) return;
  // Rounded up, so the last group may be partly filled: with 8 lanes, 20 lines make 3 groups and
  // the last has 4 lines.
  const size_t groups = (lines + kFFTLanes - 1) / kFFTLanes;
  // The kernel states its threshold in lines, while the work is handed out in groups.
  const size_t min_groups = (kernel.min_lines_per_worker() + kFFTLanes - 1) / kFFTLanes;
  const size_t workers = core::resolve_worker_count(threads, groups, min_groups);
  // Lines whose values lie next to each other move through 8 × 8 transposes; others value by value.
  const bool contiguous_in = step_in == static_cast<std::ptrdiff_t>(sizeof(InT));
  const bool contiguous_out = step_out == static_cast<std::ptrdiff_t>(sizeof(OutT));
  const size_t in_floats = in_length * in_parts;
  const size_t out_floats = out_length * out_parts;
  run_parallel_blocks(groups, workers, [&](size_t begin, size_t end) {
    // Walker and buffers belong to one block, so concurrent blocks share no work space.
    LineWalker walker(shape, stride_in, stride_out, axis);
    std::vector<float> lanes_in(in_floats * kFFTLanes);
    std::vector<float> lanes_out(out_floats * kFFTLanes);
    std::vector<float> scratch(kernel.scratch_floats());
    // Lanes without a line of their own transform zeros.
    const std::vector<float> zeros(in_floats, 0.0f);
    const float* in_lines[kFFTLanes];
    float* out_lines[kFFTLanes];
    // Only the last group can be partly filled, so exactly begin × kFFTLanes lines come before
    // this block.
    walker.seek(begin * kFFTLanes);
    for (size_t group = begin; group < end; ++group) {
      const size_t count = std::min(kFFTLanes, lines - group * kFFTLanes);
      for (size_t lane = 0; lane < kFFTLanes; ++lane) {
        if (lane < count) {
          in_lines[lane] = reinterpret_cast<const float*>(at_byte(in, walker.in_offset()));
          out_lines[lane] = reinterpret_cast<float*>(at_byte(out, walker.out_offset()));
          walker.next();
        } else {
          // An idle lane gets no output pointer; `count` tells the scatter step how many are set.
          in_lines[lane] = zeros.data();
        }
      }
      if (contiguous_in) {
        gather_lanes(in_lines, nullptr, in_floats, lanes_in.data());
      } else {
        for (size_t lane = 0; lane < kFFTLanes; ++lane) {
          for (size_t i = 0; i < in_length; ++i) {
            // An idle lane reads the start of zeros for each i, because step_in describes the
            // caller's array and could lead outside this buffer.
            const float* value = lane < count ? at_byte(in_lines[lane], static_cast<std::ptrdiff_t>(i) * step_in)
                                              : zeros.data();
            for (size_t part = 0; part < in_parts; ++part) {
              // The parts of a complex value go to neighbouring lane groups: with 8 lanes, the
              // imaginary part of value 3 in lane 2 lands at (3 × 2 + 1) × 8 + 2 = 58.
              lanes_in[(i * in_parts + part) * kFFTLanes + lane] = value[part];
            }
          }
        }
      }
      if constexpr (Forward) {
        // The forward transform uses lanes_in as work space, so every lane, idle ones included,
        // has to be gathered again for the next group.
        kernel.forward(lanes_in.data(), lanes_out.data(), scratch.data());
      } else {
        kernel.inverse(lanes_in.data(), lanes_out.data(), scratch.data());
      }
      if (contiguous_out) {
        scatter_lanes(lanes_out.data(), out_floats, scale, out_lines, count);
      } else {
        // Stopping at `count` discards the results of the idle lanes.
        for (size_t lane = 0; lane < count; ++lane) {
          for (size_t i = 0; i < out_length; ++i) {
            float* value = at_byte(out_lines[lane], static_cast<std::ptrdiff_t>(i) * step_out);
            for (size_t part = 0; part < out_parts; ++part) {
              // The kernel does not normalise, so forward followed by inverse restores the input
              // when the two scales multiply to 1 / n.
              value[part] = lanes_out[(i * out_parts + part) * kFFTLanes + lane] * scale;
            }
          }
        }
      }
    }
  });
}

// What every call needs to stay inside its arrays, whether or not it came through a plan.
void check_layout(const std::vector<size_t>& shape, const std::vector<std::ptrdiff_t>& stride_in,
                  const std::vector<std::ptrdiff_t>& stride_out, size_t axis, const char* what) {
  // Compares ranks only; that the pointers and strides cover the shape is a precondition on the
  // caller.
  if (axis >= shape.size()) throw std::runtime_error(std::string(what) + " axis out of range");
  if (stride_in.size() != shape.size() || stride_out.size() != shape.size()) {
    throw std::runtime_error(std::string(what) + " stride rank mismatch");
  }
}

}  // namespace

RealFFTPlan::RealFFTPlan(size_t fft_size) {
  // Makes length 0 a runtime_error here; the kernel itself would throw invalid_argument.
  if (fft_size == 0) throw std::runtime_error("RealFFTPlan fft_size must be > 0");
  impl_ = std::make_shared<const Impl>(Impl{fft_size, lookup_real_fft_kernel(fft_size)});
}

size_t RealFFTPlan::fft_size() const { return impl_->fft_size; }

void RealFFTPlan::forward(const std::vector<size_t>& shape, const std::vector<std::ptrdiff_t>& stride_in,
                          const std::vector<std::ptrdiff_t>& stride_out, size_t axis, const float* in,
                          std::complex<float>* out, float scale, size_t threads) const {
  // Needed ahead of check_layout, because the next line already indexes shape.
  if (axis >= shape.size()) throw std::runtime_error("RealFFTPlan forward axis out of range");
  if (shape[axis] != impl_->fft_size) throw std::runtime_error("RealFFTPlan forward shape mismatch");
  check_layout(shape, stride_in, stride_out, axis, "RealFFTPlan forward");
  transform_lines<true>(*impl_->plan, shape, stride_in, stride_out, axis, in, out, scale, threads);
}

void RealFFTPlan::inverse(const std::vector<size_t>& shape, const std::vector<std::ptrdiff_t>& stride_in,
                          const std::vector<std::ptrdiff_t>& stride_out, size_t axis, const std::complex<float>* in,
                          float* out, float scale, size_t threads) const {
  if (axis >= shape.size()) throw std::runtime_error("RealFFTPlan inverse axis out of range");
  // The shape describes the real output, so the axis must hold n here too and not n / 2 + 1.
  if (shape[axis] != impl_->fft_size) throw std::runtime_error("RealFFTPlan inverse shape mismatch");
  check_layout(shape, stride_in, stride_out, axis, "RealFFTPlan inverse");
  transform_lines<false>(*impl_->plan, shape, stride_in, stride_out, axis, in, out, scale, threads);
}

void real_fft_forward(const std::vector<size_t>& shape, const std::vector<std::ptrdiff_t>& stride_in,
                      const std::vector<std::ptrdiff_t>& stride_out, size_t axis, const float* in,
                      std::complex<float>* out, float scale, size_t threads) {
  check_layout(shape, stride_in, stride_out, axis, "real_fft_forward");
  // Length 0 means there is nothing to transform, and returning here avoids the kernel's exception
  // for that length.
  if (shape[axis] == 0) return;
  transform_lines<true>(*lookup_real_fft_kernel(shape[axis]), shape, stride_in, stride_out, axis, in, out, scale,
                        threads);
}

void real_fft_inverse(const std::vector<size_t>& shape, const std::vector<std::ptrdiff_t>& stride_in,
                      const std::vector<std::ptrdiff_t>& stride_out, size_t axis, const std::complex<float>* in,
                      float* out, float scale, size_t threads) {
  check_layout(shape, stride_in, stride_out, axis, "real_fft_inverse");
  // The length has to come from the real side because the bin count is ambiguous: 5 bins fit both
  // n = 8 and n = 9.
  if (shape[axis] == 0) return;
  transform_lines<false>(*lookup_real_fft_kernel(shape[axis]), shape, stride_in, stride_out, axis, in, out, scale,
                         threads);
}

// Each call makes a new plan, but the kernel and its tables are reused while that length stays
// cached.
std::shared_ptr<RealFFTPlan> get_real_fft_plan(size_t fft_size) { return std::make_shared<RealFFTPlan>(fft_size); }

}  // namespace engine::audio
