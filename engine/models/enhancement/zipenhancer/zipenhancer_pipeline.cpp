/*
 * Denoises 16 kHz mono audio by scaling it to unit RMS, turning it into compressed magnitude and
 * phase planes, running the network graph on them and inverting the result with the same STFT
 * settings and window. The gain found at the start is divided out at the end, so the level
 * survives the trip. Length routing sits above this and takes the pass as a callable: it pads
 * short inputs, hands medium ones through whole, and stitches long ones from overlapping windows.
 */
#include "engine/models/enhancement/zipenhancer/zipenhancer_pipeline.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "engine/audio/stft.h"
#include "engine/models/enhancement/zipenhancer/zipenhancer_forward_graph.h"

namespace engine::audio {
namespace {

constexpr std::int64_t kFftSize = 400;
constexpr std::size_t kTransformThreads = 1;
constexpr float kCompressExponent = 0.3f;
// The reciprocal of kCompressExponent, so expansion undoes compression; the two must change
// together.
constexpr float kExpandExponent = 10.0f / 3.0f;
constexpr std::int64_t kWindowGuard = 4000;  // half the overlap of two windows
// 32000 - 4000. Window k stops at 24000k + 28000, exactly where window k + 1 starts copying,
// 24000(k + 1) + 4000, so the pieces meet without gap or overlap.
constexpr std::int64_t kWindowKeep = 28000;  // where a window hands over to the next

// Used for both directions; the inverse matches the forward transform only while both take the
// same hop, window and centring.
STFTConfig stft_config() {
    STFTConfig config;
    config.n_fft = kFftSize;
    config.hop_length = kZipEnhancerHop;
    config.win_length = kFftSize;
    config.center = true;
    config.pad_mode = STFTPadMode::reflect;
    config.window = STFTWindowKind::hann_periodic;
    return config;
}

double energy_of(const std::vector<float>& samples) {
    double energy = 0.0;
    for (const float x : samples) energy += static_cast<double>(x) * static_cast<double>(x);
    return energy;
}

const char* const kZeroEnergy = "ZipEnhancer input waveform has zero energy";

}  // namespace

MonoAudio denoise_mono_16k_pass(const ZipEnhancerModelState& state, const std::vector<float>& samples,
                                ZipEnhancerSilence silence) {
    if (samples.empty()) throw std::runtime_error("ZipEnhancer input waveform is empty");
    const auto n = static_cast<std::int64_t>(samples.size());
    // Centred framing gives one frame more than the whole hops: n = 32050 makes 321 frames and
    // 32000 output samples, the last 50 being dropped.
    const std::int64_t frames = n / kZipEnhancerHop + 1;
    const std::int64_t out_length = kZipEnhancerHop * (frames - 1);
    const double energy = energy_of(samples);
    if (energy <= 0.0 && silence == ZipEnhancerSilence::refuse) throw std::runtime_error(kZeroEnergy);
    // The reciprocal of the RMS, so an RMS of 0.1 gives a gain of 10. Zero energy in zeros mode
    // divides by zero here, which the next test catches before the gain is used.
    const float gain = std::sqrt(static_cast<float>(n) / static_cast<float>(energy));
    // No energy, or so little that the gain overflows: the answer is silence.
    if (energy <= 0.0 || !std::isfinite(gain)) {
        return MonoAudio{kZipEnhancerSampleRate, std::vector<float>(static_cast<std::size_t>(out_length), 0.0f)};
    }
    std::vector<float> normalised(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) normalised[i] = samples[i] * gain;

    const STFTConfig config = stft_config();
    const std::vector<float>& window = get_cached_stft_window(config);
    const AudioTensor spectrum = STFT().compute_complex(normalised, window, 1, n, config, kTransformThreads);
    const std::int64_t bins = kZipEnhancerBins;
    const std::size_t plane = static_cast<std::size_t>(frames * bins);
    std::vector<float> input(2 * plane);
    for (std::int64_t k = 0; k < bins; ++k) {
        for (std::int64_t t = 0; t < frames; ++t) {
            // The spectrum is stored bin by bin as interleaved re, im pairs, while the network
            // wants frame by frame; the index is transposed here and back again after the run.
            const std::size_t at = static_cast<std::size_t>(2 * (k * frames + t));
            const float re = spectrum.data[at];
            const float im = spectrum.data[at + 1];
            const std::size_t to = static_cast<std::size_t>(t * bins + k);
            // The 1e-9 keeps the magnitude above zero: an empty bin enters as about 0.045.
            input[to] = std::pow(std::sqrt(re * re + im * im + 1e-9f), kCompressExponent);
            input[plane + to] = std::atan2(im, re + 1e-5f);
        }
    }

    const ZipEnhancerGraphOutput out = zipenhancer_graph_for(state, frames).run(input);
    for (const ZipEnhancerHostArray* array : {&out.magnitude, &out.phase_real, &out.phase_imag}) {
        // Checked before the loops below index the three arrays with frames and bins.
        if (array->dims[3] != bins || array->dims[2] != frames) {
            throw std::runtime_error("ZipEnhancer decoder output shape mismatch");
        }
    }
    std::vector<float> clean(2 * plane);
    for (std::int64_t k = 0; k < bins; ++k) {
        for (std::int64_t t = 0; t < frames; ++t) {
            const std::size_t from = static_cast<std::size_t>(t * bins + k);
            // A negative prediction is cut to 0 first, since a fractional power of a negative
            // number is NaN.
            const float magnitude = std::pow(std::max(out.magnitude.values[from], 0.0f), kExpandExponent);
            // Only the ratio and signs of the two phase outputs matter, so they need no
            // normalising to unit length.
            const float theta = std::atan2(out.phase_imag.values[from], out.phase_real.values[from]);
            const std::size_t at = static_cast<std::size_t>(2 * (k * frames + t));
            clean[at] = magnitude * std::cos(theta);
            clean[at + 1] = magnitude * std::sin(theta);
        }
    }
    AudioTensor waveform = ISTFT().compute(clean, window, 1, bins, frames, out_length, config, kTransformThreads);
    for (float& x : waveform.data) x /= gain;
    return MonoAudio{kZipEnhancerSampleRate, std::move(waveform.data)};
}

MonoAudio denoise_mono_16k_whole(const ZipEnhancerModelState& state, const std::vector<float>& samples) {
    return denoise_mono_16k_pass(state, samples, ZipEnhancerSilence::refuse);
}

MonoAudio zipenhancer_route_by_length(const std::vector<float>& samples, const ZipEnhancerPass& pass) {
    if (samples.empty()) throw std::runtime_error("ZipEnhancer input waveform is empty");
    const auto n = static_cast<std::int64_t>(samples.size());
    if (n < kZipEnhancerWindow) {
        std::vector<float> padded(samples);
        padded.resize(static_cast<std::size_t>(kZipEnhancerWindow), 0.0f);
        MonoAudio result = pass(padded, ZipEnhancerSilence::refuse);
        // Cuts the padding off again, so a short input keeps its exact length.
        result.samples.resize(static_cast<std::size_t>(n), 0.0f);
        return result;
    }
    if (n <= kZipEnhancerOnePassLimit) return pass(samples, ZipEnhancerSilence::refuse);

    // Tested here for the whole signal because the windows below run in zeros mode and would not
    // throw.
    if (energy_of(samples) <= 0.0) throw std::runtime_error(kZeroEnergy);
    std::vector<float> padded(samples);
    const std::int64_t remainder = (n - kZipEnhancerWindow) % kZipEnhancerWindowHop;
    // Pads until the windows tile the input: n = 100000 leaves a remainder of 20000, grows to
    // 104000 and gives last = 3, four windows.
    if (remainder != 0) padded.resize(static_cast<std::size_t>(n + kZipEnhancerWindowHop - remainder), 0.0f);
    const auto m = static_cast<std::int64_t>(padded.size());
    const std::int64_t last = (m - kZipEnhancerWindow) / kZipEnhancerWindowHop;
    std::vector<float> output(static_cast<std::size_t>(m), 0.0f);
    std::vector<float> window(static_cast<std::size_t>(kZipEnhancerWindow));
    for (std::int64_t k = 0; k <= last; ++k) {
        const std::int64_t start = kZipEnhancerWindowHop * k;
        std::copy_n(padded.begin() + start, kZipEnhancerWindow, window.begin());
        const MonoAudio result = pass(window, ZipEnhancerSilence::zeros);
        // The copy below reads up to the full window length in the last window.
        if (static_cast<std::int64_t>(result.samples.size()) < kZipEnhancerWindow) {
            throw std::runtime_error("ZipEnhancer segmented output is shorter than its input window");
        }
        // Each output sample comes from exactly one window; no cross-fade.
        const std::int64_t from = k == 0 ? 0 : kWindowGuard;
        // The outer edges have no neighbour to take over, so the first window keeps its start and
        // the last its end.
        const std::int64_t to = k == last ? kZipEnhancerWindow : kWindowKeep;
        std::copy(result.samples.begin() + from, result.samples.begin() + to, output.begin() + start + from);
    }
    output.resize(static_cast<std::size_t>(n));
    return MonoAudio{kZipEnhancerSampleRate, std::move(output)};
}

}  // namespace engine::audio
