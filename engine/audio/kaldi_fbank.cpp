/*
 * Turns a waveform into log mel filterbank features in the Kaldi style. extract_kaldi_fbank
 * validates the options, cuts and windows overlapping frames, transforms them in one batch, sums
 * bin powers through triangular mel banks, takes floored logarithms, then optionally stacks
 * neighbouring frames and applies a shift and scale per dimension. Mel banks and Povey windows are
 * kept in mutex-guarded caches that live for the whole process, so repeated calls with the same
 * settings reuse them. Much of the arithmetic fixes its precision and rounding on purpose, so
 * reordering it can change the output.
 */
#include "engine/audio/kaldi_fbank.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/audio/mel_projection.h"
#include "engine/audio/preemphasis.h"
#include "engine/audio/real_fft_plan.h"

namespace engine::audio {
namespace {

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr float kLogFloor = 1.1920929e-07f;  // 2^-23, float epsilon

// Multiplies two buffer dimensions, or throws naming the buffer when the product does not fit; a
// wrapped product would allocate too little for the loops that follow.
size_t checked_size(uint64_t a, uint64_t b, const char* what) {
  uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product) || product > std::numeric_limits<size_t>::max()) {
    throw std::runtime_error(std::string("Kaldi fbank size overflow: ") + what);
  }
  return static_cast<size_t>(product);
}

// Kaldi's mel scale uses the natural logarithm: 700 Hz maps to 1127 · ln 2, about 781.2.
double kaldi_mel(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }

// Kaldi's triangular banks on its mel scale, num_mels rows of fft_size/2 + 1 weights; the Nyquist
// column stays zero, as Kaldi's banks stop one bin short of it.
std::vector<float> make_kaldi_mel_banks(int64_t sample_rate, int64_t fft_size, int64_t num_mels, float low_freq,
                                        float high_freq) {
  const int64_t bins = fft_size / 2 + 1;
  // A bound of zero or below counts back from Nyquist: at 16000 Hz, −400 means 7600 Hz and 0 means
  // 8000 Hz.
  const double high = high_freq > 0.0f ? static_cast<double>(high_freq)
                                       : static_cast<double>(sample_rate) / 2.0 + static_cast<double>(high_freq);
  const double mel_low = kaldi_mel(static_cast<double>(low_freq));
  // Each bank spans two steps and neighbours overlap by one, so num_mels banks need num_mels + 1
  // steps: 80 banks divide the range by 81.
  const double delta = (kaldi_mel(high) - mel_low) / static_cast<double>(num_mels + 1);
  const double bin_width = static_cast<double>(sample_rate) / static_cast<double>(fft_size);

  std::vector<double> bin_mels(static_cast<size_t>(bins - 1));
  for (int64_t i = 0; i + 1 < bins; ++i) bin_mels[i] = kaldi_mel(bin_width * static_cast<double>(i));

  std::vector<float> banks(static_cast<size_t>(num_mels * bins), 0.0f);
  for (int64_t k = 0; k < num_mels; ++k) {
    // The fused multiply-add rounds once; a separate product and sum could move the edge by a last
    // bit.
    const double left = std::fma(static_cast<double>(k), delta, mel_low);
    const double center = delta + left;
    const double right = delta + center;
    float* row = banks.data() + k * bins;
    for (int64_t i = 0; i + 1 < bins; ++i) {
      // Both slopes are straight lines on the mel axis, not in Hz. Their minimum peaks at 1 in the
      // centre, and clamping at 0 removes everything outside left to right.
      const double up = (bin_mels[i] - left) / (center - left);
      const double down = (right - bin_mels[i]) / (right - center);
      row[i] = static_cast<float>(std::max(std::min(down, up), 0.0));
    }
  }
  return banks;
}

// Kaldi's process-wide bank cache: extract_kaldi_fbank asks for the same few configurations again
// and again. Keyed by (rate, FFT size, mel count, bounds).
KaldiMelFilterbankCache& kaldi_mel_bank_cache() {
  // A function-local static is built on first use, and the language makes that safe when several
  // threads arrive together.
  static KaldiMelFilterbankCache cache;
  return cache;
}

std::vector<float> make_cosine_window(int64_t length, KaldiWindowType type) {
  const bool hamming = type == KaldiWindowType::hamming;
  if (length == 1) return {hamming ? 1.0f : 0.0f};
  const double a = hamming ? 0.54 : 0.5;
  const double b = hamming ? -0.46 : -0.5;
  const double denominator = static_cast<double>(length - 1);
  std::vector<float> window(static_cast<size_t>(length));
  for (int64_t j = 0; j < length; ++j) {
    const double angle = static_cast<double>(j) * (2.0 * std::numbers::pi) / denominator;
    // Evaluates a + b · cos(angle) in double and rounds to float at the end. For a Hamming window
    // of length 5, j = 2 has angle π and gives 0.54 + 0.46 = 1, while both ends give 0.08.
    window[j] = static_cast<float>(std::fma(std::cos(angle), b, a));
  }
  return window;
}

// Must run before anything else in extract_kaldi_fbank, as later divisions, casts and indexing
// rely on these ranges.
void check_options(const KaldiFbankOptions& o) {
  if (o.sample_rate < 1) throw std::runtime_error("Kaldi fbank sample_rate must be > 0");
  if (o.num_mels < 4) throw std::runtime_error("Kaldi fbank num_mels must be > 3");
  if (!std::isfinite(o.frame_length_ms) || !std::isfinite(o.frame_shift_ms) || !(o.frame_length_ms > 0.0f) ||
      !(o.frame_shift_ms > 0.0f)) {
    throw std::runtime_error("Kaldi fbank frame length and shift must be > 0");
  }
  if (o.lfr_m < 1 || o.lfr_n < 1) throw std::runtime_error("Kaldi fbank LFR factors must be > 0");
  if (!std::isfinite(o.preemphasis) || o.preemphasis < 0.0f || o.preemphasis > 1.0f) {
    throw std::runtime_error("Kaldi fbank preemphasis must be in [0, 1]");
  }
  const float nyquist = static_cast<float>(o.sample_rate) / 2.0f;
  // Resolves the upper bound the same way as the bank builder. Requiring low < high keeps the mel
  // step above zero, and with it the slope denominators.
  const float high = o.high_freq > 0.0f ? o.high_freq : nyquist + o.high_freq;
  if (!std::isfinite(o.low_freq) || !std::isfinite(o.high_freq) || !std::isfinite(high) || !(o.low_freq >= 0.0f) ||
      !(o.low_freq < high) || !(high <= nyquist)) {
    throw std::runtime_error("Kaldi fbank frequency bounds are invalid");
  }
  // The product is formed in 64 bits because the output dimension is later stored as int32: 80
  // mels stacked 7 times give 560.
  if (static_cast<int64_t>(o.num_mels) * o.lfr_m > kInt32Max) {
    throw std::runtime_error("Kaldi fbank feature dimension overflow");
  }
  const size_t dim = static_cast<size_t>(o.num_mels) * static_cast<size_t>(o.lfr_m);
  // The shift and scale vectors cover the stacked dimension, not the mel count alone, and are
  // checked only when they will be used.
  if (o.apply_cmvn && (o.cmvn_shift.size() != dim || o.cmvn_scale.size() != o.cmvn_shift.size())) {
    throw std::runtime_error("Kaldi fbank CMVN vectors must match the LFR feature dimension");
  }
}

// Samples per frame length or shift, truncated toward zero.
int64_t frame_samples(int32_t sample_rate, float ms) {
  // 25 ms at 11025 Hz is 275.625 samples and becomes 275. A very short duration can become 0,
  // which the caller rejects.
  const double samples = static_cast<double>(sample_rate) * static_cast<double>(ms) / 1000.0;
  if (samples > static_cast<double>(kInt32Max)) {
    throw std::runtime_error("Kaldi fbank frame settings exceed the supported sample count");
  }
  return static_cast<int64_t>(samples);
}

// Copies, scales, centres, pre-emphasises and windows one frame of L samples into the first L
// values of `frame`, all in single precision.
void prepare_frame(const float* samples, int64_t length, const KaldiFbankOptions& o, const float* window,
                   float* frame) {
  const float scale = o.scale_to_int16_range ? 32768.0f : 1.0f;
  for (int64_t j = 0; j < length; ++j) frame[j] = samples[j] * scale;
  // The mean is taken over this frame alone and summed in double to limit rounding error; the
  // subtraction stays in float. It comes before pre-emphasis and windowing, which would change the
  // mean.
  if (o.remove_dc_offset) {
    double sum = 0.0;
    for (int64_t j = 0; j < length; ++j) sum += static_cast<double>(frame[j]);
    const float mean = static_cast<float>(sum / static_cast<double>(length));
    for (int64_t j = 0; j < length; ++j) frame[j] -= mean;
  }
  if (o.preemphasis != 0.0f) {
    apply_preemphasis_in_place(frame, static_cast<size_t>(length), o.preemphasis);
    // The first sample has no predecessor inside the frame, so it is treated as its own: x − c ·
    // x. With c = 0.97, a value of 100 becomes about 3.
    frame[0] = (1.0f - o.preemphasis) * frame[0];
  }
  for (int64_t j = 0; j < length; ++j) frame[j] *= window[j];
}

float bin_power(std::complex<float> value) {
  const float re = value.real();
  const float im = value.imag();
  // An infinite part gives infinite power even when the other part is NaN; the plain sum of
  // squares would give NaN there.
  if (std::isinf(re) || std::isinf(im)) return std::numeric_limits<float>::infinity();
  return std::fma(re, re, im * im);
}

// Silence gives ln(2^-23), about −15.94, instead of minus infinity. NaN passes through, so broken
// input remains visible in the features.
float floored_log(float energy) { return std::isnan(energy) ? energy : std::log(std::max(energy, kLogFloor)); }

}  // namespace

KaldiFbankFeatures extract_kaldi_fbank(const std::vector<float>& samples, const KaldiFbankOptions& options) {
  check_options(options);
  const int64_t frame_length = frame_samples(options.sample_rate, options.frame_length_ms);
  const int64_t frame_shift = frame_samples(options.sample_rate, options.frame_shift_ms);
  if (frame_length <= 0 || frame_shift <= 0) {
    throw std::runtime_error("Kaldi fbank frame settings round to zero samples");
  }
  const int64_t num_mels = options.num_mels;
  const int64_t dim = num_mels * options.lfr_m;

  KaldiFbankFeatures result;
  result.dim = static_cast<int32_t>(dim);
  const auto n = static_cast<int64_t>(samples.size());
  // Input shorter than one frame is not an error: the result carries the feature dimension but no
  // values.
  if (n < frame_length) return result;
  // Only whole frames count and leftover samples at the end are dropped. With 16000 samples,
  // length 400 and shift 160, this gives 15600 / 160 + 1 = 98 frames.
  const int64_t frames = (n - frame_length) / frame_shift + 1;
  if (frames > kInt32Max) throw std::runtime_error("Kaldi fbank frame count exceeds the supported range");

  // Rounds the frame length up to a power of two, so 400 samples use a 512-point transform with
  // 257 bins.
  const uint64_t fft_size = std::bit_ceil(static_cast<uint64_t>(frame_length));
  if (fft_size > (uint64_t{1} << 30)) throw std::runtime_error("Kaldi fbank FFT size overflow");
  const auto n_fft = static_cast<int64_t>(fft_size);
  const int64_t bins = n_fft / 2 + 1;
  // Rounds frames / lfr_n up, so a partial last group still yields a frame: 98 frames with lfr_n =
  // 6 give 17.
  const int64_t out_frames = (frames - 1) / options.lfr_n + 1;
  // Called only for its exception; the bank builder multiplies the same two numbers unchecked.
  checked_size(num_mels, bins, "mel filters");
  const size_t framed_size = checked_size(frames, fft_size, "framed audio");
  const size_t spectrum_size = checked_size(frames, bins, "spectrum");
  const size_t mel_size = checked_size(frames, num_mels, "mel features");
  const size_t lfr_size = checked_size(out_frames, dim, "LFR features");

  // The lambda builds the table only when the cache has no entry for this key.
  const std::vector<float>& banks = kaldi_mel_bank_cache().get(
      options.sample_rate, n_fft, num_mels, options.low_freq, options.high_freq,
      [&] { return make_kaldi_mel_banks(options.sample_rate, n_fft, num_mels, options.low_freq, options.high_freq); });
  const MelSpans spans = nonzero_spans(banks.data(), num_mels, bins);

  // Declared outside the branch so that the vector outlives it; `window` points into its storage
  // until the last frame is prepared.
  std::vector<float> cosine_window;
  const float* window = nullptr;
  if (options.window_type == KaldiWindowType::povey) {
    window = cached_kaldi_povey_window(frame_length).data();
  } else {
    cosine_window = make_cosine_window(frame_length, options.window_type);
    window = cosine_window.data();
  }

  // All frames side by side, zero-padded to the FFT size, transformed in one batched call.
  std::vector<float> framed(framed_size, 0.0f);
  for (int64_t f = 0; f < frames; ++f) {
    // Frames start frame_shift samples apart in the input but n_fft apart in the buffer. Only the
    // first frame_length values are written, leaving the zero padding intact.
    prepare_frame(samples.data() + f * frame_shift, frame_length, options, window, framed.data() + f * n_fft);
  }
  std::vector<std::complex<float>> spectrum(spectrum_size);
  // The strides are given in bytes: first the distance between frames, then between neighbouring
  // values.
  real_fft_forward({static_cast<size_t>(frames), static_cast<size_t>(n_fft)},
                   {static_cast<std::ptrdiff_t>(n_fft * sizeof(float)), sizeof(float)},
                   {static_cast<std::ptrdiff_t>(bins * sizeof(std::complex<float>)), sizeof(std::complex<float>)}, 1,
                   framed.data(), spectrum.data(), 1.0f, 0);

  // The power spectrum reuses the framing buffer: bins never exceed the FFT size.
  float* power = framed.data();
  // Rows are now `bins` apart, not n_fft. Overwriting the frames is possible because the transform
  // wrote to a separate buffer.
  for (size_t i = 0; i < spectrum_size; ++i) power[i] = bin_power(spectrum[i]);

  std::vector<float> mel(mel_size);
  for (int64_t f = 0; f < frames; ++f) {
    const float* p = power + f * bins;
    // Outside its span a bank's weights are zero and add nothing to a finite sum, so only a frame
    // with a non-finite power needs the dense banks' full sums (0 × inf).
    const bool finite = std::all_of(p, p + bins, [](float v) { return std::isfinite(v); });
    // Sparse mode never needs the full sum, because it leaves out zero weights even when the power
    // is infinite or NaN.
    const bool full = !finite && !options.sparse_mel_banks;
    for (int64_t k = 0; k < num_mels; ++k) {
      const float* w = banks.data() + k * bins;
      const int64_t lo = full ? 0 : spans.starts[k];
      const int64_t hi = full ? bins : spans.ends[k];
      float energy = 0.0f;
      for (int64_t i = lo; i < hi; ++i) {
        // Also skips zeros inside the span, so a non-finite power there reaches only the banks
        // that give it weight.
        if (options.sparse_mel_banks && w[i] == 0.0f) continue;
        energy = std::fma(w[i], p[i], energy);
      }
      mel[f * num_mels + k] = floored_log(energy);
    }
  }

  result.frames = static_cast<int32_t>(out_frames);
  // Without stacking or skipping, the mel rows already are the output, so the buffer is moved
  // instead of copied.
  if (options.lfr_m == 1 && options.lfr_n == 1) {
    result.values = std::move(mel);
  } else {
    result.values.resize(lfr_size);
    // Centres the stack on its frame: lfr_m = 7 takes 3 frames before it.
    const int64_t back = (options.lfr_m - 1) / 2;
    for (int64_t t = 0; t < out_frames; ++t) {
      for (int64_t l = 0; l < options.lfr_m; ++l) {
        // Clamping repeats the edge frames instead of reading outside. With lfr_m = 7 and lfr_n =
        // 6, output frame 0 stacks mel rows 0, 0, 0, 0, 1, 2, 3.
        const int64_t r = std::clamp<int64_t>(t * options.lfr_n + l - back, 0, frames - 1);
        std::copy_n(mel.data() + r * num_mels, num_mels, result.values.data() + t * dim + l * num_mels);
      }
    }
  }
  if (options.apply_cmvn) {
    for (size_t i = 0; i < result.values.size(); ++i) {
      const size_t d = i % static_cast<size_t>(dim);
      // The shift is added before scaling, so it must hold the negated mean if the aim is to
      // centre the values.
      result.values[i] = (result.values[i] + options.cmvn_shift[d]) * options.cmvn_scale[d];
    }
  }
  return result;
}

const std::vector<float>& cached_kaldi_povey_window(int64_t size) {
  if (size <= 0) throw std::runtime_error("Kaldi Povey window size must be positive");
  static std::mutex mutex;
  static std::map<int64_t, std::vector<float>> windows;
  // Held through lookup and construction, so two threads asking for the same size cannot build it
  // twice.
  std::lock_guard<std::mutex> lock(mutex);
  auto found = windows.find(size);
  if (found != windows.end()) return found->second;
  std::vector<float> window(static_cast<size_t>(size));
  if (size == 1) {
    // The formula would divide 0 by 0 and poison every frame with NaN; a one-sample symmetric
    // Hann window is 1, as in Kaldi's reference implementations.
    window[0] = 1.0f;
  } else {
    const float denominator = static_cast<float>(size - 1);
    for (int64_t i = 0; i < size; ++i) {
      const float a = static_cast<float>(i) * 6.2831855f / denominator;
      // A Hann window raised to the power 0.85, computed in float. For size 5, i = 1 has angle π/2
      // and gives 0.5^0.85, about 0.555.
      window[i] = std::pow(std::fma(std::cos(a), -0.5f, 0.5f), 0.85f);
    }
  }
  // Entries are never removed, so the reference outlives the lock.
  return windows.emplace(size, std::move(window)).first->second;
}

// Builds one fixed table of 80 banks by 257 bins on the first call and returns the same vector
// afterwards. It does not go through KaldiMelFilterbankCache, because its rounding differs from
// make_kaldi_mel_banks.
const std::vector<float>& cached_kaldi_campplus_mel_filterbank_16k() {
  static const std::vector<float> filterbank = [] {
    constexpr int64_t kMels = 80;
    constexpr int64_t kBins = 257;
    // In the reference's order of operations: the range's edge and step in double, rounded to
    // float once; every later step in float, one rounding each (no fused multiply-add). Other
    // orders move weights by up to 2e-5, and the logarithm of weak bands by over 1e-4.
    const double mel_low_d = 1127.0 * std::log(1.0 + 20.0 / 700.0);
    const double delta_d = (1127.0 * std::log(1.0 + 8000.0 / 700.0) - mel_low_d) / 81.0;
    const auto mel_low = static_cast<float>(mel_low_d);
    const auto delta = static_cast<float>(delta_d);
    std::vector<float> values(kMels * kBins, 0.0f);
    for (int64_t k = 0; k < kMels; ++k) {
      // Each edge is computed from mel_low directly. Adding delta to the previous edge, as the
      // general builder does, would round differently.
      const float left = mel_low + static_cast<float>(k) * delta;
      const float center = mel_low + (static_cast<float>(k) + 1.0f) * delta;
      const float right = mel_low + (static_cast<float>(k) + 2.0f) * delta;
      for (int64_t i = 0; i + 1 < kBins; ++i) {
        // Bins lie 16000 / 512 = 31.25 Hz apart, so bin 32 stands for 1000 Hz. The loop stops
        // before the last bin, whose column stays zero.
        const float mel = 1127.0f * std::log(1.0f + static_cast<float>(i) * 31.25f / 700.0f);
        const float up = (mel - left) / (center - left);
        const float down = (right - mel) / (right - center);
        values[k * kBins + i] = std::max(std::min(up, down), 0.0f);
      }
    }
    return values;
  }();
  return filterbank;
}

const std::vector<float>& KaldiMelFilterbankCache::get(int64_t sample_rate, int64_t size_a, int64_t size_b,
                                                       float low_freq, float high_freq,
                                                       const std::function<std::vector<float>()>& build) {
  // Arguments are checked before the lookup, so a bad configuration throws without calling `build`
  // or leaving an entry.
  if (sample_rate < 1 || size_a < 1 || size_b < 1) {
    throw std::runtime_error("Kaldi speaker mel filterbank options must be positive");
  }
  const float nyquist = static_cast<float>(sample_rate) * 0.5f;
  const float high = high_freq > 0.0f ? high_freq : nyquist + high_freq;
  if (!std::isfinite(low_freq) || !(low_freq >= 0.0f) || !std::isfinite(high_freq) || !std::isfinite(high) ||
      !(low_freq < high) || !(high <= nyquist)) {
    throw std::runtime_error("Kaldi speaker mel filterbank frequency bounds are invalid");
  }
  // The key holds high_freq as passed, not the resolved bound: at 16000 Hz, 0 and 8000 mean the
  // same limit but get separate entries.
  const SpeakerMelFilterbankKey key{sample_rate, size_a, size_b, low_freq, high_freq};
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = filterbanks_.find(key);
  // `build` runs under the lock, so a table is built once per key while other callers wait; it
  // must not call get on the same cache, or it would deadlock. If it throws, nothing is stored and
  // the next call tries again.
  if (found == filterbanks_.end()) found = filterbanks_.emplace(key, build()).first;
  return found->second;
}

}  // namespace engine::audio
