#include "engine/audio/log_magnitude_phase_istft.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <stdexcept>
#include <string>

#include "engine/audio/real_fft_plan.h"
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
  if (channels != 2 * (n_fft / 2 + 1)) throw std::runtime_error(name + " expects log-magnitude and phase halves");
}

void check_inputs(const std::vector<float>& spectrum, const std::vector<float>& window, int64_t frames,
                  int64_t channels, int64_t n_fft, const std::string& name) {
  if (spectrum.size() != static_cast<size_t>(frames * channels)) throw std::runtime_error(name + " input size mismatch");
  if (window.size() != static_cast<size_t>(n_fft)) throw std::runtime_error(name + " window size mismatch");
}

constexpr float kMaxMagnitude = 100.0f;
// About as much work as starting a thread costs.
constexpr int64_t kSpectrumValuesPerWorker = 2048;
constexpr double kMinEnvelope = 1e-11;

}  // namespace

struct HostLogMagnitudePhaseISTFT::Impl {
  struct Workspace {
    bool valid = false;
    int64_t frames = 0;
    int64_t bins = 0;
    int64_t n_fft = 0;
    int64_t full_length = 0;
    std::vector<float> window;
    std::vector<std::complex<float>> spectrum;
    std::vector<float> time_frames;
    std::vector<float> accumulator;
    std::vector<float> envelope;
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
  const int64_t trim = (n_fft - hop) / 2;
  const int64_t kept = full_length - 2 * trim;
  if (kept <= 0) throw std::runtime_error("host ISTFT produced non-positive samples");
  // With hops longer than n_fft the kept range starts before the first frame, where no window
  // reaches: that is an empty envelope, not memory to read.
  if (trim < 0) throw std::runtime_error("ISTFT window envelope underflow");

  Impl::Workspace& ws = impl_->workspace;
  if (!ws.valid || ws.frames != frames || ws.bins != bins || ws.n_fft != n_fft || ws.full_length != full_length ||
      ws.window != window) {
    ws.valid = false;
    ws.spectrum.resize(static_cast<size_t>(frames * bins));
    ws.time_frames.resize(static_cast<size_t>(frames * n_fft));
    ws.accumulator.resize(static_cast<size_t>(full_length));
    ws.envelope.assign(static_cast<size_t>(full_length), 0.0f);
    ws.output.resize(static_cast<size_t>(kept));
    ws.window = window;
    for (int64_t f = 0; f < frames; ++f) {
      fma_accumulate(window.data(), window.data(), ws.envelope.data() + f * hop, static_cast<size_t>(n_fft));
    }
    ws.frames = frames;
    ws.bins = bins;
    ws.n_fft = n_fft;
    ws.full_length = full_length;
    ws.valid = true;
  }

  auto start = Clock::now();
  // Frames are independent: spread over the same threads as the transform when there are enough.
  const size_t threads = static_cast<size_t>(config.threads);
  const size_t min_frames = static_cast<size_t>(kSpectrumValuesPerWorker / bins + 1);
  core::run_worker_ranges(static_cast<size_t>(frames), core::resolve_worker_count(threads, static_cast<size_t>(frames), min_frames),
                    [&](size_t, size_t begin, size_t end) {
                      for (size_t f = begin; f < end; ++f) {
                        const float* log_magnitude = spectrum.data() + f * config.channels;
                        const float* phase = log_magnitude + bins;
                        std::complex<float>* row = ws.spectrum.data() + f * bins;
                        for (int64_t b = 0; b < bins; ++b) {
                          // A NaN magnitude stays NaN.
                          const float magnitude = std::min(std::exp(log_magnitude[b]), kMaxMagnitude);
                          row[b] = {magnitude * std::cos(phase[b]), magnitude * std::sin(phase[b])};
                        }
                      }
                    });
  result.spectrum_ms = elapsed_ms(start);

  start = Clock::now();
  std::fill(ws.time_frames.begin(), ws.time_frames.end(), 0.0f);
  result.clear_frames_ms = elapsed_ms(start);

  start = Clock::now();
  real_fft_inverse({static_cast<size_t>(frames), static_cast<size_t>(n_fft)},
                   {static_cast<std::ptrdiff_t>(bins * sizeof(std::complex<float>)),
                    static_cast<std::ptrdiff_t>(sizeof(std::complex<float>))},
                   {static_cast<std::ptrdiff_t>(n_fft * sizeof(float)), static_cast<std::ptrdiff_t>(sizeof(float))}, 1,
                   ws.spectrum.data(), ws.time_frames.data(), 1.0f / static_cast<float>(n_fft),
                   static_cast<size_t>(config.threads));
  result.inverse_fft_ms = elapsed_ms(start);

  start = Clock::now();
  std::fill(ws.accumulator.begin(), ws.accumulator.end(), 0.0f);
  result.clear_accumulator_ms = elapsed_ms(start);

  start = Clock::now();
  for (int64_t f = 0; f < frames; ++f) {
    fma_accumulate(ws.time_frames.data() + f * n_fft, window.data(), ws.accumulator.data() + f * hop,
                   static_cast<size_t>(n_fft));
  }
  result.overlap_add_ms = elapsed_ms(start);

  start = Clock::now();
  for (int64_t i = 0; i < kept; ++i) {
    const float e = ws.envelope[trim + i];
    if (e <= kMinEnvelope) throw std::runtime_error("ISTFT window envelope underflow");
    ws.output[i] = ws.accumulator[trim + i] / e;
  }
  result.normalize_ms = elapsed_ms(start);

  result.samples = ws.output;
  result.total_ms = elapsed_ms(total_start);
  return result;
}

CudaLogMagnitudePhaseISTFT::CudaLogMagnitudePhaseISTFT(const CudaLogMagnitudePhaseISTFTConfig& config)
    : config_(config) {
  check_config(config.frames, config.n_fft, config.hop_length, config.channels, "CUDA ISTFT");
  throw std::runtime_error("CUDA ISTFT runtime was not built");
}

LogMagnitudePhaseISTFTResult CudaLogMagnitudePhaseISTFT::compute(const std::vector<float>& spectrum,
                                                                 const std::vector<float>& window) {
  check_inputs(spectrum, window, config_.frames, config_.channels, config_.n_fft, "CUDA ISTFT");
  throw std::runtime_error("CUDA ISTFT runtime was not built");
}

}  // namespace engine::audio
