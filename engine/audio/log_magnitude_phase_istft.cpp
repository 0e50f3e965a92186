/*
 * Turns rows of log magnitudes and phases back into audio on the CPU. The spectrum is rebuilt in
 * lane groups, each group is inverse transformed and scattered into one row per frame, and the
 * rows are windowed, overlap-added and divided by the envelope. Blocks of groups run in parallel
 * up to the scatter, writing disjoint parts of shared buffers. Those buffers and the envelope sit
 * in a workspace that is rebuilt when the shapes or the window's values change. The CUDA form
 * checks its arguments and then throws.
 */
#include "engine/audio/log_magnitude_phase_istft.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>

#include "engine/audio/lane_fft.h"
#include "engine/audio/lane_polar.h"
#include "engine/audio/parallel_blocks.h"
#include "engine/audio/real_fft_kernel.h"
#include "engine/audio/vector_fma.h"
#include "engine/core/worker_threads.h"

namespace engine::audio {
namespace {

using Clock = std::chrono::steady_clock;

double elapsed_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The host and CUDA forms check their configurations alike, each under its own name.
void check_config(int64_t frames, int64_t n_fft, int64_t hop_length, int64_t channels, const std::string& name) {
  if (frames < 1) throw std::runtime_error(name + " requires positive frames");
  if (n_fft < 1) throw std::runtime_error(name + " requires positive n_fft");
  if (hop_length < 1) throw std::runtime_error(name + " requires positive hop length");
  // n_fft is known to be positive by now. An n_fft of 1024 has 513 bins, so channels must be 1026;
  // an odd n_fft rounds down, 5 giving 3 bins and 6 channels.
  if (channels != 2 * (n_fft / 2 + 1)) throw std::runtime_error(name + " expects log-magnitude and phase halves");
}

void check_inputs(const std::vector<float>& spectrum, const std::vector<float>& window, int64_t frames,
                  int64_t channels, int64_t n_fft, const std::string& name) {
  // The sizes must match exactly because the loops in compute index the spectrum through raw
  // pointers.
  if (spectrum.size() != static_cast<size_t>(frames * channels)) throw std::runtime_error(name + " input size mismatch");
  if (window.size() != static_cast<size_t>(n_fft)) throw std::runtime_error(name + " window size mismatch");
}

// Log magnitudes above about 4.605, the natural log of 100, all end at this value.
constexpr float kMaxMagnitude = 100.0f;
// About as much work as starting a thread costs.
constexpr int64_t kSpectrumValuesPerWorker = 8192;
constexpr double kMinEnvelope = 1e-11;
constexpr int64_t L = static_cast<int64_t>(kFFTLanes);

}  // namespace

struct HostLogMagnitudePhaseISTFT::Impl {
  struct Workspace {
    // False from the start of a rebuild to its end, so one cut short by an exception, such as a
    // failed allocation, is redone by the next call.
    bool valid = false;
    int64_t frames = 0;
    int64_t bins = 0;
    int64_t n_fft = 0;
    int64_t full_length = 0;
    std::vector<float> window;
    // Complex spectrum in the FFT kernel's lane layout, kFFTLanes frames per group.
    std::vector<float> spectrum;
    // One row of n_fft samples per frame, already scaled by 1/n_fft but not yet windowed.
    std::vector<float> time_frames;
    std::vector<float> accumulator;
    // Sum of the squared window over the frames at each of the full_length positions.
    std::vector<float> envelope;
    // Whether the envelope falls to kMinEnvelope or below inside the kept range.
    bool envelope_underflow = false;
    std::vector<float> output;
  };

  HostLogMagnitudePhaseISTFTConfig config;
  int64_t bins = 0;
  Workspace workspace;
};

HostLogMagnitudePhaseISTFT::HostLogMagnitudePhaseISTFT(const HostLogMagnitudePhaseISTFTConfig& config) {
  check_config(config.frames, config.n_fft, config.hop_length, config.channels, "host ISTFT");
  impl_ = std::make_unique<Impl>();
  impl_->config = config;
  impl_->bins = config.n_fft / 2 + 1;
}

// The moves and the destructor are defaulted here because unique_ptr needs the complete Impl,
// which the header only declares.
HostLogMagnitudePhaseISTFT::HostLogMagnitudePhaseISTFT(HostLogMagnitudePhaseISTFT&&) noexcept = default;
HostLogMagnitudePhaseISTFT& HostLogMagnitudePhaseISTFT::operator=(HostLogMagnitudePhaseISTFT&&) noexcept = default;
HostLogMagnitudePhaseISTFT::~HostLogMagnitudePhaseISTFT() = default;

LogMagnitudePhaseISTFTResult HostLogMagnitudePhaseISTFT::compute(const std::vector<float>& spectrum,
                                                                 const std::vector<float>& window) {
  if (!impl_) throw std::runtime_error("host ISTFT was moved from");
  const HostLogMagnitudePhaseISTFTConfig& config = impl_->config;
  const int64_t frames = config.frames;
  const int64_t n_fft = config.n_fft;
  const int64_t hop = config.hop_length;
  const int64_t bins = impl_->bins;
  check_inputs(spectrum, window, frames, config.channels, n_fft, "host ISTFT");
  const auto total_start = Clock::now();
  LogMagnitudePhaseISTFTResult result;

  const int64_t full_length = n_fft + hop * (frames - 1);
  // With n_fft 1024, hop 256 and 10 frames, full_length is 3328, trim is 384 and kept is 2560,
  // which is hop × frames. When n_fft - hop is positive and odd, the division rounds down and one
  // more sample is kept.
  const int64_t trim = (n_fft - hop) / 2;
  const int64_t kept = full_length - 2 * trim;
  if (kept <= 0) throw std::runtime_error("host ISTFT produced non-positive samples");
  // With hops longer than n_fft the kept range starts before the first frame, where no window
  // reaches: that is an empty envelope, not memory to read.
  if (trim < 0) throw std::runtime_error("ISTFT window envelope underflow");

  Impl::Workspace& ws = impl_->workspace;
  // Rounded up, so 20 frames in lanes of 8 make 3 groups, the last holding 4 frames.
  const int64_t groups = (frames + L - 1) / L;
  // The shapes follow from a config fixed at construction, so once a rebuild has succeeded only
  // different window values cause another.
  if (!ws.valid || ws.frames != frames || ws.bins != bins || ws.n_fft != n_fft || ws.full_length != full_length ||
      ws.window != window) {
    ws.valid = false;
    ws.spectrum.resize(static_cast<size_t>(groups * bins * 2 * L));
    ws.time_frames.resize(static_cast<size_t>(frames * n_fft));
    ws.accumulator.resize(static_cast<size_t>(full_length));
    // Zeroed, not just resized, because the overlap-add sums into it and an earlier window's
    // values would remain.
    ws.envelope.assign(static_cast<size_t>(full_length), 0.0f);
    ws.output.resize(static_cast<size_t>(kept));
    ws.window = window;
    // The window serves as the frame data too, and the row stride of 0 makes each frame read that
    // same row, which yields squares. A window of four ones with hop 2 and 3 frames gives 1 1 2 2
    // 2 2 1 1.
    overlap_add(window.data(), window.data(), 0, static_cast<size_t>(frames), static_cast<size_t>(n_fft),
                static_cast<size_t>(hop), ws.envelope.data());
    // Only the kept range counts: a window that starts at zero leaves zeros at the outer edges,
    // which trimming removes.
    ws.envelope_underflow = std::any_of(ws.envelope.begin() + trim, ws.envelope.begin() + trim + kept,
                                        [](float e) { return e <= kMinEnvelope; });
    ws.frames = frames;
    ws.bins = bins;
    ws.n_fft = n_fft;
    ws.full_length = full_length;
    ws.valid = true;
  }

  // Frames are independent: groups of kFFTLanes frames spread over the threads when there are
  // enough of them.
  const size_t threads = static_cast<size_t>(config.threads);
  const auto kernel = lookup_real_fft_kernel(static_cast<size_t>(n_fft));
  // The + 1 keeps this at 1 or more when a single group exceeds the quota. With 513 bins a group
  // has 4104 values, and 8192 / 4104 + 1 gives 2.
  const size_t min_groups = static_cast<size_t>(kSpectrumValuesPerWorker / (bins * L) + 1);
  const size_t workers = core::resolve_worker_count(threads, static_cast<size_t>(groups), min_groups);

  auto start = Clock::now();
  run_parallel_blocks(static_cast<size_t>(groups), workers, [&](size_t begin, size_t end) {
    // Log magnitudes and phases of a group gathered into lanes, a tile of bins at a time; lanes
    // without a frame take zeros.
    constexpr int64_t kTileBins = 64;
    // The tile bounds these stack arrays whatever the FFT size; 513 bins take eight full tiles and
    // one of a single bin.
    float log_magnitude[kFFTLanes * kTileBins];
    float phase[kFFTLanes * kTileBins];
    for (size_t group = begin; group < end; ++group) {
      const int64_t first = static_cast<int64_t>(group) * L;
      const int64_t count = std::min(L, frames - first);
      for (int64_t b0 = 0; b0 < bins; b0 += kTileBins) {
        const int64_t span = std::min(kTileBins, bins - b0);
        // The arrays still hold an earlier tile or nothing defined. Zeros turn the spare lanes
        // into 1 + 0i, which stays out of the result because scatter_lanes is told to write only
        // count lanes.
        if (count < L) {
          std::fill_n(log_magnitude, span * L, 0.0f);
          std::fill_n(phase, span * L, 0.0f);
        }
        for (int64_t lane = 0; lane < count; ++lane) {
          // b0 is already in the pointer, so adding bins reaches the phase of the same bin: with
          // 513 bins, b0 64 and b 3, the columns are 67 and 580.
          const float* row = spectrum.data() + (first + lane) * config.channels + b0;
          for (int64_t b = 0; b < span; ++b) {
            log_magnitude[b * L + lane] = row[b];
            phase[b * L + lane] = row[bins + b];
          }
        }
        // What capped_polar_lanes calls a group is one bin here, taking 2 × L floats: the real
        // parts of the lanes, then their imaginary parts.
        capped_polar_lanes(log_magnitude, phase, static_cast<size_t>(span), kMaxMagnitude,
                           ws.spectrum.data() + (static_cast<int64_t>(group) * bins + b0) * 2 * L);
      }
    }
  });
  result.spectrum_ms = elapsed_ms(start);

  start = Clock::now();
  std::fill(ws.time_frames.begin(), ws.time_frames.end(), 0.0f);
  result.clear_frames_ms = elapsed_ms(start);

  start = Clock::now();
  const float scale = 1.0f / static_cast<float>(n_fft);
  run_parallel_blocks(static_cast<size_t>(groups), workers, [&](size_t begin, size_t end) {
    // Allocated per block because blocks run at the same time, while the kernel is shared between
    // them.
    std::vector<float> samples(static_cast<size_t>(n_fft * L));
    std::vector<float> scratch(kernel->scratch_floats());
    for (size_t group = begin; group < end; ++group) {
      const int64_t first = static_cast<int64_t>(group) * L;
      const int64_t count = std::min(L, frames - first);
      kernel->inverse(ws.spectrum.data() + static_cast<int64_t>(group) * bins * 2 * L, samples.data(),
                      scratch.data());
      float* frames_out[kFFTLanes];
      // Only the first count pointers are set, so a short last group must pass count and not L.
      for (int64_t lane = 0; lane < count; ++lane) frames_out[lane] = ws.time_frames.data() + (first + lane) * n_fft;
      scatter_lanes(samples.data(), static_cast<size_t>(n_fft), scale, frames_out, static_cast<size_t>(count));
    }
  });
  result.inverse_fft_ms = elapsed_ms(start);

  start = Clock::now();
  std::fill(ws.accumulator.begin(), ws.accumulator.end(), 0.0f);
  result.clear_accumulator_ms = elapsed_ms(start);

  start = Clock::now();
  overlap_add(ws.time_frames.data(), window.data(), static_cast<size_t>(n_fft), static_cast<size_t>(frames),
              static_cast<size_t>(n_fft), static_cast<size_t>(hop), ws.accumulator.data());
  result.overlap_add_ms = elapsed_ms(start);

  start = Clock::now();
  // Tested on each call, not just after a rebuild, so a reused workspace with a gap in its
  // envelope fails again instead of dividing by it.
  if (ws.envelope_underflow) throw std::runtime_error("ISTFT window envelope underflow");
  const float* accumulator = ws.accumulator.data() + trim;
  const float* envelope = ws.envelope.data() + trim;
  for (int64_t i = 0; i < kept; ++i) ws.output[i] = accumulator[i] / envelope[i];
  result.normalize_ms = elapsed_ms(start);

  // A copy, so the caller owns its samples and the workspace keeps its buffer for the next call.
  result.samples = ws.output;
  result.total_ms = elapsed_ms(total_start);
  return result;
}

CudaLogMagnitudePhaseISTFT::CudaLogMagnitudePhaseISTFT(const CudaLogMagnitudePhaseISTFTConfig& config)
    : config_(config) {
  // Runs first so that a wrong configuration reports its own error and not the missing runtime.
  check_config(config.frames, config.n_fft, config.hop_length, config.channels, "CUDA ISTFT");
  throw std::runtime_error("CUDA ISTFT runtime was not built");
}

LogMagnitudePhaseISTFTResult CudaLogMagnitudePhaseISTFT::compute(const std::vector<float>& spectrum,
                                                                 const std::vector<float>& window) {
  check_inputs(spectrum, window, config_.frames, config_.channels, config_.n_fft, "CUDA ISTFT");
  throw std::runtime_error("CUDA ISTFT runtime was not built");
}

}  // namespace engine::audio
