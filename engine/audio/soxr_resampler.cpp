/*
 * Converts mono float audio between sample rates through function pointers from
 * soxr_entry_points(), in one shot or as a stream. The one-shot path reports a missing or failing
 * library as an empty optional, which resample_mono_soxr_or_linear turns into linear resampling.
 * The streaming path has no substitute and throws instead. Both use the same quality recipe. A
 * stream keeps its libsoxr state between process() calls, so pieces must arrive in order, and the
 * call with `last` set ends it.
 */
#include "engine/audio/soxr_resampler.h"

#include <array>
#include <cmath>
#include <stdexcept>
#include <string>

#include "engine/audio/linear_resampler.h"
#include "engine/audio/soxr_library.h"
#include "engine/debug/logging.h"

namespace engine::audio {
namespace {

// Recipe 4 is libsoxr's 20-bit "high quality" (SOXR_HQ), the recipe behind librosa's default
// "soxr_hq" resampling; the 28-bit "very high quality" recipe would be 6.
constexpr unsigned long k_quality_recipe = 4;
static_assert(k_quality_recipe == SOXR_HQ);
// Output samples taken from libsoxr per streaming call; the block lives on the stack, 16 KiB at
// this size.
constexpr size_t k_stream_block = 4096;

// Returning nullopt lets callers write `return fall_back(...)` for both the warning and the empty
// result. Null names become empty text, since a std::string must not be built from a null pointer.
std::nullopt_t fall_back(const SoxrResampleOptions& options, const std::string& reason) {
  const std::string caller = options.caller != nullptr ? options.caller : "";
  const std::string fallback = options.fallback != nullptr ? options.fallback : "";
  engine::debug::log_message(engine::debug::LogLevel::warning, "audio.resample.soxr",
                             caller + " libsoxr resampling unavailable; falling back to " + fallback + ": " + reason);
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<float>> try_resample_mono_soxr(const std::vector<float>& samples, int input_rate,
                                                         int output_rate, const SoxrResampleOptions& options) {
  if (input_rate < 1 || output_rate < 1) throw std::runtime_error("soxr resampling requires positive sample rates");
  if (input_rate == output_rate || samples.empty()) return samples;

  const SoxrEntryPoints& soxr = soxr_entry_points();
  if (!soxr.available()) return fall_back(options, "library was not found");
  const bool explicit_specs = options.spec_mode != SoxrSpecMode::library_defaults;
  // available() covers only oneshot and quality_spec, so the two further functions that explicit
  // specs call are checked here.
  if (explicit_specs && (soxr.io_spec == nullptr || soxr.runtime_spec == nullptr)) {
    return fall_back(options, "required symbols were not resolved");
  }

  // Rounded up, so a partial last sample counts: 1000 samples from 44100 to 16000 Hz give 362.8,
  // hence 363, and with the default extra capacity a buffer of 619. The product is formed in
  // double, where it cannot overflow an integer.
  const auto expected = static_cast<size_t>(
      std::ceil(static_cast<double>(output_rate) * static_cast<double>(samples.size()) / static_cast<double>(input_rate)));
  std::vector<float> out(expected + options.extra_output_capacity, 0.0f);
  const soxr_quality_spec_t quality = soxr.quality_spec(k_quality_recipe, 0);
  soxr_io_spec_t io{};
  soxr_runtime_spec_t runtime{};
  if (explicit_specs) {
    io = soxr.io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    runtime = soxr.runtime_spec(1);
  }
  size_t consumed = 0;
  size_t produced = 0;
  const soxr_error_t error =
      soxr.oneshot(input_rate, output_rate, 1, samples.data(), samples.size(), &consumed, out.data(), out.size(),
                   &produced, explicit_specs ? &io : nullptr, &quality, explicit_specs ? &runtime : nullptr);
  if (error != nullptr) return fall_back(options, error);
  if (options.require_full_input && consumed != samples.size()) {
    return fall_back(options, "input was not fully consumed");
  }
  if (options.require_output && produced == 0) return fall_back(options, "no output samples were produced");

  // Drops the unused capacity first, so that any padding below is fresh zeros. With 363 expected
  // and 360 produced, exactly_expected appends three zeros while at_most_expected leaves 360.
  out.resize(produced);
  if (options.output_length == SoxrOutputLength::exactly_expected ||
      (options.output_length == SoxrOutputLength::at_most_expected && out.size() > expected)) {
    out.resize(expected, 0.0f);
  }
  return out;
}

std::vector<float> resample_mono_soxr_or_linear(const std::vector<float>& samples, int input_rate, int output_rate,
                                                const SoxrResampleOptions& options) {
  // Only an empty optional leads to the linear path; the exception for a rate below 1 passes
  // through to the caller.
  if (auto resampled = try_resample_mono_soxr(samples, input_rate, output_rate, options)) return std::move(*resampled);
  return resample_mono_linear(samples, input_rate, output_rate);
}

// Owns the libsoxr state. The function pointers are copied from the table at construction, so a
// stream is processed and destroyed by the library that created it even if an override of the
// table begins or ends meanwhile.
struct StreamingSoxrResampler::Impl {
  soxr_t resampler = nullptr;
  decltype(&::soxr_process) process = nullptr;
  decltype(&::soxr_delete) destroy = nullptr;
  bool pass_through = false;
  bool finalized = false;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (resampler != nullptr) destroy(resampler);
  }
};

StreamingSoxrResampler::StreamingSoxrResampler(int input_rate, int output_rate) : impl_(std::make_unique<Impl>()) {
  if (input_rate <= 0 || output_rate <= 0) throw std::runtime_error("streaming resampling requires positive sample rates");
  if (input_rate == output_rate) {
    impl_->pass_through = true;
    return;
  }
  const SoxrEntryPoints& soxr = soxr_entry_points();
  if (!soxr.available() || soxr.io_spec == nullptr || soxr.runtime_spec == nullptr) {
    throw std::runtime_error("streaming resampling requires libsoxr");
  }
  if (soxr.create == nullptr || soxr.process == nullptr || soxr.destroy == nullptr) {
    throw std::runtime_error("libsoxr is missing streaming entry points");
  }
  const soxr_io_spec_t io = soxr.io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr.quality_spec(k_quality_recipe, 0);
  const soxr_runtime_spec_t runtime = soxr.runtime_spec(1);
  soxr_error_t error = nullptr;
  soxr_t resampler = soxr.create(input_rate, output_rate, 1, &error, &io, &quality, &runtime);
  if (error != nullptr || resampler == nullptr) {
    // The handle is not yet owned by impl_, so one returned together with an error has to be
    // released here.
    if (resampler != nullptr) soxr.destroy(resampler);
    throw std::runtime_error(std::string("soxr_create: ") + (error != nullptr ? error : "no resampler"));
  }
  impl_->resampler = resampler;
  impl_->process = soxr.process;
  impl_->destroy = soxr.destroy;
}

StreamingSoxrResampler::~StreamingSoxrResampler() = default;

std::vector<float> StreamingSoxrResampler::process(const std::vector<float>& samples, bool last) {
  if (impl_->finalized) throw std::runtime_error("streaming resampler is already finalized");
  if (impl_->pass_through) {
    // Recorded here too, so that equal rates refuse calls after the last one just as the library
    // path does.
    impl_->finalized = last;
    return samples;
  }
  std::vector<float> out;
  std::array<float, k_stream_block> block;
  size_t offset = 0;
  // One call may take only part of the input, because its output is limited to one block; the
  // offset carries the rest into the next round. Empty input skips the loop.
  while (offset < samples.size()) {
    size_t consumed = 0;
    size_t produced = 0;
    const soxr_error_t error = impl_->process(impl_->resampler, samples.data() + offset, samples.size() - offset,
                                              &consumed, block.data(), block.size(), &produced);
    if (error != nullptr) throw std::runtime_error(std::string("soxr_process: ") + error);
    // Without this check, a call that neither takes nor gives samples would repeat forever.
    if (consumed == 0 && produced == 0) throw std::runtime_error("soxr_process made no progress");
    offset += consumed;
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(produced));
  }
  if (last) {
    // No input signals the end of the stream; what is still buffered comes out block by block.
    while (true) {
      size_t produced = 0;
      const soxr_error_t error =
          impl_->process(impl_->resampler, nullptr, 0, nullptr, block.data(), block.size(), &produced);
      if (error != nullptr) throw std::runtime_error(std::string("soxr flush: ") + error);
      if (produced == 0) break;
      out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(produced));
    }
    impl_->finalized = true;
  }
  return out;
}

}  // namespace engine::audio
