#include "engine/audio/real_fft_plan.h"

#include <stdexcept>
#include <string>
#include <utility>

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

  void next() {
    for (size_t d = dims_.size(); d-- > 0;) {
      in_offset_ += stride_in_[d];
      out_offset_ += stride_out_[d];
      if (++index_[d] < dims_[d]) return;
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

// Runs one direction over every line, the lines split over workers: strided lines are gathered
// into and scattered from the worker's own buffers, contiguous ones transformed where they lie. InT and OutT are the element types of the input and output sides.
template <bool Forward, typename InT, typename OutT>
void transform_lines(const RealFFTKernel& kernel, const std::vector<size_t>& shape,
                     const std::vector<std::ptrdiff_t>& stride_in, const std::vector<std::ptrdiff_t>& stride_out,
                     size_t axis, const InT* in, OutT* out, float scale, size_t threads) {
  const size_t n = kernel.fft_size();
  const size_t in_length = Forward ? n : kernel.bins();
  const size_t out_length = Forward ? kernel.bins() : n;
  const std::ptrdiff_t step_in = stride_in[axis];
  const std::ptrdiff_t step_out = stride_out[axis];

  const size_t lines = LineWalker(shape, stride_in, stride_out, axis).lines();
  if (lines == 0) return;
  const size_t workers = core::resolve_worker_count(threads, lines, kernel.min_lines_per_worker());
  core::run_worker_ranges(lines, workers, [&](size_t, size_t begin, size_t end) {
    LineWalker walker(shape, stride_in, stride_out, axis);
    std::vector<InT> line_in(in_length);
    std::vector<OutT> line_out(out_length);
    std::vector<std::complex<float>> scratch(kernel.scratch_size());
    // Contiguous lines are read and written in place; others go through the line buffers.
    const bool gather = step_in != static_cast<std::ptrdiff_t>(sizeof(InT));
    const bool scatter = step_out != static_cast<std::ptrdiff_t>(sizeof(OutT));
    walker.seek(begin);
    for (size_t line = begin; line < end; ++line, walker.next()) {
      const InT* src = at_byte(in, walker.in_offset());
      if (gather) {
        for (size_t i = 0; i < in_length; ++i) line_in[i] = *at_byte(src, static_cast<std::ptrdiff_t>(i) * step_in);
        src = line_in.data();
      }
      OutT* dst = at_byte(out, walker.out_offset());
      // A line written over its own input (an in-place call) is transformed out of place first.
      const auto* src_bytes = reinterpret_cast<const char*>(src);
      const auto* dst_bytes = reinterpret_cast<const char*>(dst);
      const bool overlaps = !gather && !scatter && src_bytes < dst_bytes + out_length * sizeof(OutT) &&
                            dst_bytes < src_bytes + in_length * sizeof(InT);
      OutT* result = scatter || overlaps ? line_out.data() : dst;
      if constexpr (Forward) {
        kernel.forward(src, result, scratch.data());
      } else {
        kernel.inverse(src, result, scratch.data());
      }
      if (scatter || overlaps) {
        for (size_t i = 0; i < out_length; ++i) {
          *at_byte(dst, static_cast<std::ptrdiff_t>(i) * step_out) = scale == 1.0f ? result[i] : result[i] * scale;
        }
      } else if (scale != 1.0f) {
        for (size_t i = 0; i < out_length; ++i) result[i] *= scale;
      }
    }
  });
}

// What every call needs to stay inside its arrays, whether or not it came through a plan.
void check_layout(const std::vector<size_t>& shape, const std::vector<std::ptrdiff_t>& stride_in,
                  const std::vector<std::ptrdiff_t>& stride_out, size_t axis, const char* what) {
  if (axis >= shape.size()) throw std::runtime_error(std::string(what) + " axis out of range");
  if (stride_in.size() != shape.size() || stride_out.size() != shape.size()) {
    throw std::runtime_error(std::string(what) + " stride rank mismatch");
  }
}

}  // namespace

RealFFTPlan::RealFFTPlan(size_t fft_size) {
  if (fft_size == 0) throw std::runtime_error("RealFFTPlan fft_size must be > 0");
  impl_ = std::make_shared<const Impl>(Impl{fft_size, lookup_real_fft_kernel(fft_size)});
}

size_t RealFFTPlan::fft_size() const { return impl_->fft_size; }

void RealFFTPlan::forward(const std::vector<size_t>& shape, const std::vector<std::ptrdiff_t>& stride_in,
                          const std::vector<std::ptrdiff_t>& stride_out, size_t axis, const float* in,
                          std::complex<float>* out, float scale, size_t threads) const {
  if (axis >= shape.size()) throw std::runtime_error("RealFFTPlan forward axis out of range");
  if (shape[axis] != impl_->fft_size) throw std::runtime_error("RealFFTPlan forward shape mismatch");
  check_layout(shape, stride_in, stride_out, axis, "RealFFTPlan forward");
  transform_lines<true>(*impl_->plan, shape, stride_in, stride_out, axis, in, out, scale, threads);
}

void RealFFTPlan::inverse(const std::vector<size_t>& shape, const std::vector<std::ptrdiff_t>& stride_in,
                          const std::vector<std::ptrdiff_t>& stride_out, size_t axis, const std::complex<float>* in,
                          float* out, float scale, size_t threads) const {
  if (axis >= shape.size()) throw std::runtime_error("RealFFTPlan inverse axis out of range");
  if (shape[axis] != impl_->fft_size) throw std::runtime_error("RealFFTPlan inverse shape mismatch");
  check_layout(shape, stride_in, stride_out, axis, "RealFFTPlan inverse");
  transform_lines<false>(*impl_->plan, shape, stride_in, stride_out, axis, in, out, scale, threads);
}

void real_fft_forward(const std::vector<size_t>& shape, const std::vector<std::ptrdiff_t>& stride_in,
                      const std::vector<std::ptrdiff_t>& stride_out, size_t axis, const float* in,
                      std::complex<float>* out, float scale, size_t threads) {
  check_layout(shape, stride_in, stride_out, axis, "real_fft_forward");
  if (shape[axis] == 0) return;
  transform_lines<true>(*lookup_real_fft_kernel(shape[axis]), shape, stride_in, stride_out, axis, in, out, scale,
                        threads);
}

void real_fft_inverse(const std::vector<size_t>& shape, const std::vector<std::ptrdiff_t>& stride_in,
                      const std::vector<std::ptrdiff_t>& stride_out, size_t axis, const std::complex<float>* in,
                      float* out, float scale, size_t threads) {
  check_layout(shape, stride_in, stride_out, axis, "real_fft_inverse");
  if (shape[axis] == 0) return;
  transform_lines<false>(*lookup_real_fft_kernel(shape[axis]), shape, stride_in, stride_out, axis, in, out, scale,
                         threads);
}

std::shared_ptr<RealFFTPlan> get_real_fft_plan(size_t fft_size) { return std::make_shared<RealFFTPlan>(fft_size); }

}  // namespace engine::audio
