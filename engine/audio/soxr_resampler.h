#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace engine::audio {

enum class SoxrSpecMode : int32_t {
  library_defaults = 0,       // no I/O and no runtime specification
  float32_single_thread = 1,  // 32-bit float interleaved in and out, one thread
};

enum class SoxrOutputLength : int32_t {
  as_produced = 0,
  at_most_expected = 1,  // cut to ceil(output_rate × n / input_rate) when longer
  exactly_expected = 2,  // padded with zeros or cut to exactly that
};

struct SoxrResampleOptions {
  SoxrSpecMode spec_mode = SoxrSpecMode::library_defaults;
  SoxrOutputLength output_length = SoxrOutputLength::as_produced;
  uint64_t extra_output_capacity = 256;  // output room in samples beyond the expected count
  bool require_full_input = false;       // fall back unless every input sample was consumed
  bool require_output = false;           // fall back when nothing was produced
  const char* caller = "";                      // first word of the fall-back warning
  const char* fallback = "linear resampling";  // what the caller uses instead, named in the warning
};

// One-shot resampling of mono audio through libsoxr (quality recipe 4) when the library is
// installed. Equal rates return a copy and empty input an empty vector without the library. When
// the library is missing or fails, logs one warning ("<caller> libsoxr resampling unavailable;
// falling back to <fallback>: <reason>", tag "audio.resample.soxr") and returns nothing.
// Either rate below 1 fails with "soxr resampling requires positive sample rates".
std::optional<std::vector<float>> try_resample_mono_soxr(const std::vector<float>& samples, int input_rate,
                                                         int output_rate, const SoxrResampleOptions& options);

// The libsoxr result, or resample_mono_linear's when try_resample_mono_soxr gives nothing.
std::vector<float> resample_mono_soxr_or_linear(const std::vector<float>& samples, int input_rate, int output_rate,
                                                const SoxrResampleOptions& options);

// Resamples mono audio that arrives in pieces. Equal rates pass the samples through without the
// library; other rates require libsoxr ("streaming resampling requires libsoxr"). Used by one
// thread at a time.
class StreamingSoxrResampler {
 public:
  StreamingSoxrResampler(int input_rate, int output_rate);
  ~StreamingSoxrResampler();
  StreamingSoxrResampler(const StreamingSoxrResampler&) = delete;
  StreamingSoxrResampler& operator=(const StreamingSoxrResampler&) = delete;

  // The output that is ready after these samples; with `last`, also everything still buffered,
  // after which any further call fails with "streaming resampler is already finalized".
  std::vector<float> process(const std::vector<float>& samples, bool last);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace engine::audio
