/*
 * Does the host side of the denoiser: it turns samples into a spectrum and normalised features,
 * applies the network's outputs to that spectrum and rebuilds the waveform. Analysis and synthesis
 * share one window and one band table, and the forward scaling is undone by an unscaled inverse,
 * so these must change together. The network comes in as a callback, which leaves the signal steps
 * independent of the graph and its lock. Long inputs are cut into overlapping segments, each
 * passed through separately and cross-faded by weight.
 */
#include "engine/models/enhancement/deepfilternet2/deepfilternet2_signal.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>
#include <stdexcept>

#include "engine/audio/real_fft_plan.h"

namespace engine::audio {
namespace {

constexpr std::int64_t kFftSize = 960;
constexpr std::int64_t kHop = 480;
// 960 / 2 + 1, the bins of a real transform from 0 Hz to Nyquist. At 48 kHz each is 50 Hz wide, so
// the 96 deep filter bins end below 4800 Hz.
constexpr std::int64_t kBins = 481;
constexpr std::int64_t kErbBands = 32;
constexpr std::int64_t kDfBins = 96;
constexpr std::int64_t kDfOrder = 5;
// Smoothing factor per 10 ms frame; the running levels follow the input with a time constant of
// about 100 frames, or one second.
constexpr float kDecay = 0.99f;
constexpr float kErbDivisor = 40.0f;
// Keeps the logarithm finite: a silent band reads 10 · log10(1e-10) = -100 dB.
constexpr float kPowerFloor = 1e-10f;
constexpr std::int64_t kSegmentOverlap = kDeepFilterNet2SegmentLength - kDeepFilterNet2SegmentHop;  // 12000
// One more than the overlap, so that the two fades add up to 1. At the first overlapping sample
// the new segment weighs 1 / 12001 and the old one 12000 / 12001.
constexpr float kFadeDenominator = 12001.0f;

// `count` values from `first` to `last`, one fused multiply-add each.
std::vector<float> evenly_spaced(float first, float last, std::int64_t count) {
    // Needs a count of at least 2, as both end points are included. From -60 to -90 in 32 values
    // the step is -30 / 31.
    const float step = (last - first) / static_cast<float>(count - 1);
    std::vector<float> values(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) values[static_cast<std::size_t>(i)] = std::fma(static_cast<float>(i), step, first);
    return values;
}

// Checks the element count along with the shape, since the callers index the data directly from
// these dimensions.
void require_shape(const DeepFilterNet2Tensor& tensor, const std::vector<std::int64_t>& shape, const char* message) {
    std::size_t count = 1;
    for (const std::int64_t d : shape) count *= static_cast<std::size_t>(d);
    if (tensor.shape != shape || tensor.data.size() != count) throw std::runtime_error(message);
}

}  // namespace

// Splits the 481 bins into 32 neighbouring bands of equal width on the ERB scale, at least 2 bins
// each. The features and the gains both walk these widths from bin 0, so the sum must not exceed
// 481.
std::vector<std::int64_t> deepfilternet2_erb_widths() {
    constexpr float kScale = 9.265f;
    constexpr float kEarQ = 228.84552f;  // 24.7 · 9.265
    const auto freq2erb = [](float f) { return kScale * std::log(1.0f + f / kEarQ); };
    const auto erb2freq = [](float e) { return (std::exp(e / kScale) - 1.0f) * kEarQ; };
    const float low = freq2erb(0.0f);
    const float high = freq2erb(24000.0f);
    const float step = (high - low) * 0.03125f;
    std::vector<std::int64_t> widths;
    widths.reserve(kErbBands);
    std::int64_t previous = 0;
    std::int64_t over = 0;
    for (std::int64_t i = 1; i <= kErbBands; ++i) {
        const float f = erb2freq(std::fma(static_cast<float>(i), step, low));
        // The upper band edge as a bin number; one bin is 50 Hz.
        const auto fb = static_cast<std::int64_t>(std::round(f / 50.0f));
        // Bins lent to earlier narrow bands are taken back here. The first edge, about 36 Hz,
        // rounds to 1, so n = 1, the band gets 2 and over becomes 1. The second edge is 2, so n =
        // 2 - 1 - 1 = 0, the band gets 2 and over becomes 2.
        const std::int64_t n = fb - previous - over;
        previous = fb;
        if (n < 2) {
            widths.push_back(2);
            over = 2 - n;
        } else {
            widths.push_back(n);
            over = 0;
        }
    }
    // The last edge, 24000 Hz, is bin 480, which leaves the Nyquist bin uncovered until this step
    // adds it.
    widths.back() += 1;
    std::int64_t total = 0;
    for (const std::int64_t w : widths) total += w;
    if (total > kBins) widths.back() -= total - kBins;
    return widths;
}

// The power-complementary Vorbis window. Half a window later the inner sine becomes a cosine, so
// w[i]² + w[i + 480]² = 1. Because it is applied once in analysis and once in synthesis,
// overlap-add restores an unchanged signal without further scaling.
std::vector<float> deepfilternet2_window() {
    std::vector<float> window(kFftSize);
    for (std::int64_t i = 0; i < kFftSize; ++i) {
        const double inner = std::sin(std::numbers::pi / 2.0 * (static_cast<double>(i) + 0.5) / static_cast<double>(kHop));
        window[static_cast<std::size_t>(i)] = static_cast<float>(std::sin(std::numbers::pi / 2.0 * inner * inner));
    }
    return window;
}

DeepFilterNet2Features deepfilternet2_features(const std::vector<float>& samples) {
    const auto n = static_cast<std::int64_t>(samples.size());
    // Enough frames to flush the last sample through the overlap: 480 samples give 3 frames and a
    // single sample gives 2. The last frame ends at or before the end of the padded buffer.
    const std::int64_t frames = (n + kFftSize) / kHop;
    std::vector<float> padded(static_cast<std::size_t>(n + kFftSize), 0.0f);
    std::copy(samples.begin(), samples.end(), padded.begin());
    const std::vector<float> window = deepfilternet2_window();

    // Frame t is the block before t (zeros for t = 0) followed by block t, windowed.
    std::vector<float> framed(static_cast<std::size_t>(frames * kFftSize), 0.0f);
    for (std::int64_t t = 0; t < frames; ++t) {
        float* frame = framed.data() + t * kFftSize;
        for (std::int64_t i = 0; i < kFftSize; ++i) {
            // Negative only in the first half of frame 0, which lies one hop before the signal.
            const std::int64_t position = (t - 1) * kHop + i;
            const float sample = position >= 0 ? padded[static_cast<std::size_t>(position)] : 0.0f;
            frame[i] = sample * window[static_cast<std::size_t>(i)];
        }
    }
    DeepFilterNet2Features features;
    features.frames = frames;
    features.spectrum.resize(static_cast<std::size_t>(frames * kBins));
    // The 1 / 960 scaling sits on the forward side, so the features see scaled magnitudes. Without
    // it the band levels would rise by about 60 dB.
    real_fft_forward({static_cast<std::size_t>(frames), static_cast<std::size_t>(kFftSize)},
                     {static_cast<std::ptrdiff_t>(kFftSize * sizeof(float)), sizeof(float)},
                     {static_cast<std::ptrdiff_t>(kBins * sizeof(std::complex<float>)), sizeof(std::complex<float>)}, 1,
                     framed.data(), features.spectrum.data(), 1.0f / static_cast<float>(kFftSize), 1);

    const std::vector<std::int64_t> widths = deepfilternet2_erb_widths();
    const float complement = 1.0f - kDecay;
    // The smoothing states start afresh in each call, so segments share no history. The spectral
    // start values are positive, which keeps the reciprocal root finite when the first frame is
    // silent.
    std::vector<float> erb_state = evenly_spaced(-60.0f, -90.0f, kErbBands);
    std::vector<float> spec_state = evenly_spaced(0.001f, 0.0001f, kDfBins);
    features.feat_erb.channels = 1;
    features.feat_erb.frames = frames;
    features.feat_erb.bins = kErbBands;
    features.feat_erb.data.assign(static_cast<std::size_t>(frames * kErbBands), 0.0f);
    features.feat_spec.channels = 2;
    features.feat_spec.frames = frames;
    features.feat_spec.bins = kDfBins;
    features.feat_spec.data.assign(static_cast<std::size_t>(2 * frames * kDfBins), 0.0f);
    for (std::int64_t t = 0; t < frames; ++t) {
        const std::complex<float>* bins = features.spectrum.data() + t * kBins;
        std::int64_t first = 0;
        for (std::int64_t b = 0; b < kErbBands; ++b) {
            const std::int64_t width = widths[static_cast<std::size_t>(b)];
            const auto divisor = static_cast<float>(width);
            float power = 0.0f;
            for (std::int64_t f = first; f < first + width; ++f) {
                const float re = bins[f].real();
                const float im = bins[f].imag();
                // Dividing each term by the width makes the sum a mean, so wide bands do not read
                // louder than narrow ones.
                power += (re * re + im * im) / divisor;
            }
            first += width;
            const float x = 10.0f * std::log10(power + kPowerFloor);
            float& state = erb_state[static_cast<std::size_t>(b)];
            // The state is updated before it is subtracted, so the current frame counts in its own
            // mean. In band 0, x = -40 moves the state from -60 to -59.8 and the feature is 19.8 /
            // 40 = 0.495.
            state = std::fma(x, complement, state * kDecay);
            features.feat_erb.data[static_cast<std::size_t>(t * kErbBands + b)] = (x - state) / kErbDivisor;
        }
        for (std::int64_t f = 0; f < kDfBins; ++f) {
            const float re = bins[f].real();
            const float im = bins[f].imag();
            const float magnitude = std::sqrt(re * re + im * im);
            float& state = spec_state[static_cast<std::size_t>(f)];
            // Tracks the magnitude, not the power, and the bin is then divided by the square root
            // of that state. A steady tone therefore keeps part of its level instead of being
            // scaled to 1.
            state = std::fma(magnitude, complement, state * kDecay);
            const float r = 1.0f / std::sqrt(state);
            features.feat_spec.data[static_cast<std::size_t>(t * kDfBins + f)] = re * r;
            // Real parts fill the first frames · 96 values and imaginary parts the second, as the
            // [1, 2, T, 96] layout requires.
            features.feat_spec.data[static_cast<std::size_t>((frames + t) * kDfBins + f)] = im * r;
        }
    }
    return features;
}

// The gains act on the whole spectrum first; the deep filter then replaces the lowest 96 bins
// using the gained values. Output shapes are checked before either step touches the spectrum.
MonoAudio deepfilternet2_enhance(const std::vector<float>& samples, const DeepFilterNet2Network& network) {
    const auto n = static_cast<std::int64_t>(samples.size());
    DeepFilterNet2Features features = deepfilternet2_features(samples);
    const std::int64_t frames = features.frames;
    const DeepFilterNet2GraphOutput outputs = network(features);
    const Tensor4 mask = tensor4_from_values(outputs.erb_mask.data, outputs.erb_mask.shape, "erb_mask");
    if (mask.channels != 1 || mask.frames != frames || mask.bins != kErbBands) {
        throw std::runtime_error("DeepFilterNet2 erb_mask shape mismatch");
    }
    require_shape(outputs.df_alpha, {1, frames, 1}, "DeepFilterNet2 df alpha shape mismatch");
    require_shape(outputs.df_coefs, {1, frames, kDfBins, 2 * kDfOrder}, "DeepFilterNet2 df coefs shape mismatch");

    // Band gains.
    std::vector<std::complex<float>>& spectrum = features.spectrum;
    const std::vector<std::int64_t> widths = deepfilternet2_erb_widths();
    for (std::int64_t t = 0; t < frames; ++t) {
        std::complex<float>* bins = spectrum.data() + t * kBins;
        std::int64_t first = 0;
        for (std::int64_t b = 0; b < kErbBands; ++b) {
            const float gain = mask.data[static_cast<std::size_t>(t * kErbBands + b)];
            const std::int64_t width = widths[static_cast<std::size_t>(b)];
            // A real gain scales both parts alike and leaves the phase as it was.
            for (std::int64_t f = first; f < first + width; ++f) bins[f] = {bins[f].real() * gain, bins[f].imag() * gain};
            first += width;
        }
    }
    // Deep filter over the gained spectrum: taps 0..4 read frames t-4..t (zero before frame 0).
    const std::vector<std::complex<float>> gained = spectrum;
    const std::vector<float>& coefs = outputs.df_coefs.data;
    // Reads come from the copy because the loop overwrites the spectrum frame by frame, while the
    // next four frames still need the gained values of frame t.
    for (std::int64_t t = 0; t < frames; ++t) {
        const float alpha = outputs.df_alpha.data[static_cast<std::size_t>(t)];
        const float keep = 1.0f - alpha;
        for (std::int64_t f = 0; f < kDfBins; ++f) {
            float re = 0.0f;
            float im = 0.0f;
            for (std::int64_t k = 0; k < kDfOrder; ++k) {
                // In frame 2 the taps point at frames -2, -1, 0, 1 and 2; the first two are
                // skipped and so count as zero.
                const std::int64_t source = t - (kDfOrder - 1) + k;
                if (source < 0) continue;
                const std::complex<float> y = gained[static_cast<std::size_t>(source * kBins + f)];
                // Coefficients lie as frame, bin, tap, then real and imaginary part. Frame 1, bin
                // 2, tap 3 starts at ((1 · 96 + 2) · 5 + 3) · 2 = 986.
                const float* c = coefs.data() + ((t * kDfBins + f) * kDfOrder + k) * 2;
                re += y.real() * c[0] - y.imag() * c[1];
                im += y.real() * c[1] + y.imag() * c[0];
            }
            const std::complex<float> y = gained[static_cast<std::size_t>(t * kBins + f)];
            // Alpha 1 takes the filtered bin, alpha 0 keeps the gained one, and values between
            // blend them.
            spectrum[static_cast<std::size_t>(t * kBins + f)] = {alpha * re + keep * y.real(), alpha * im + keep * y.imag()};
        }
    }
    // Synthesis: unscaled inverse, windowed overlap-add.
    std::vector<float> frames_out(static_cast<std::size_t>(frames * kFftSize));
    real_fft_inverse({static_cast<std::size_t>(frames), static_cast<std::size_t>(kFftSize)},
                     {static_cast<std::ptrdiff_t>(kBins * sizeof(std::complex<float>)), sizeof(std::complex<float>)},
                     {static_cast<std::ptrdiff_t>(kFftSize * sizeof(float)), sizeof(float)}, 1, spectrum.data(),
                     frames_out.data(), 1.0f, 1);
    const std::vector<float> window = deepfilternet2_window();
    std::vector<float> output(static_cast<std::size_t>(frames * kHop + kHop), 0.0f);
    std::vector<float> overlap(kHop, 0.0f);
    for (std::int64_t t = 0; t < frames; ++t) {
        const float* frame = frames_out.data() + t * kFftSize;
        for (std::int64_t i = 0; i < kHop; ++i) {
            // Joins the first half of this frame with the saved second half of the previous one.
            // The saved half is replaced only afterwards, since both use the same buffer slot.
            output[static_cast<std::size_t>(t * kHop + i)] =
                frame[i] * window[static_cast<std::size_t>(i)] + overlap[static_cast<std::size_t>(i)];
            overlap[static_cast<std::size_t>(i)] = frame[kHop + i] * window[static_cast<std::size_t>(kHop + i)];
        }
    }
    std::copy(overlap.begin(), overlap.end(), output.begin() + frames * kHop);
    // Guards the crop below, whose iterators would otherwise run past the end.
    if (static_cast<std::int64_t>(output.size()) < n + kHop) {
        throw std::runtime_error("DeepFilterNet2 synthesis output is shorter than requested crop");
    }
    MonoAudio result;
    result.sample_rate = 48000;
    // Frame 0 starts one hop before the signal, so input sample 0 comes out at index 480.
    result.samples.assign(output.begin() + kHop, output.begin() + kHop + n);
    return result;
}

// Only the graph lookup and run hold the mutex; features and synthesis of several callers can
// proceed in parallel.
MonoAudio run_mono_48k_whole(const DeepFilterNet2ModelState& state, const std::vector<float>& samples) {
    return deepfilternet2_enhance(samples, [&state](const DeepFilterNet2Features& features) {
        const std::lock_guard<std::mutex> lock(state.mutex);
        return deepfilternet2_graph_for(state, features.frames).run(features.feat_erb, features.feat_spec);
    });
}

// Rises over the first 12000 samples and falls over the last 12000, except at the outer ends of
// the signal, where there is no neighbour to fade with. A lone segment is both first and last and
// weighs 1 throughout.
float deepfilternet2_segment_weight(std::int64_t index, std::int64_t count, std::int64_t i) {
    const bool first = index == 0;
    const bool last = index == count - 1;
    if (!first && i < kSegmentOverlap) return static_cast<float>(i + 1) / kFadeDenominator;
    if (!last && i >= kDeepFilterNet2SegmentHop) {
        return static_cast<float>(kDeepFilterNet2SegmentLength - i) / kFadeDenominator;
    }
    return 1.0f;
}

MonoAudio deepfilternet2_segmented(const std::vector<float>& samples, const DeepFilterNet2Pass& pass) {
    const auto n = static_cast<std::int64_t>(samples.size());
    std::int64_t length = std::max(n, kDeepFilterNet2SegmentLength);
    const std::int64_t remainder = (length - kDeepFilterNet2SegmentLength) % kDeepFilterNet2SegmentHop;
    // Pads so that the last segment ends exactly at the buffer's end. For 100000 samples the
    // remainder is 52000 % 36000 = 16000, the length grows by 20000 to 120000, and count becomes
    // 3.
    if (remainder != 0) length += kDeepFilterNet2SegmentHop - remainder;
    std::vector<float> padded(static_cast<std::size_t>(length), 0.0f);
    std::copy(samples.begin(), samples.end(), padded.begin());
    const std::int64_t count = (length - kDeepFilterNet2SegmentLength) / kDeepFilterNet2SegmentHop + 1;
    std::vector<float> sum(static_cast<std::size_t>(length), 0.0f);
    std::vector<float> weights(static_cast<std::size_t>(length), 0.0f);
    for (std::int64_t index = 0; index < count; ++index) {
        const std::int64_t start = index * kDeepFilterNet2SegmentHop;
        const std::vector<float> segment(padded.begin() + start, padded.begin() + start + kDeepFilterNet2SegmentLength);
        const MonoAudio enhanced = pass(segment);
        // The accumulation below reads a full segment, so a pass must return as many samples as it
        // got.
        if (static_cast<std::int64_t>(enhanced.samples.size()) != kDeepFilterNet2SegmentLength) {
            throw std::runtime_error("DeepFilterNet2 segmented output length mismatch");
        }
        for (std::int64_t i = 0; i < kDeepFilterNet2SegmentLength; ++i) {
            const float weight = deepfilternet2_segment_weight(index, count, i);
            const auto at = static_cast<std::size_t>(start + i);
            sum[at] = std::fma(enhanced.samples[static_cast<std::size_t>(i)], weight, sum[at]);
            weights[at] += weight;
        }
    }
    MonoAudio result;
    result.sample_rate = 48000;
    result.samples.resize(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        const float weight = weights[static_cast<std::size_t>(i)];
        // Written as a negation so that a NaN weight is caught as well as zero.
        if (!(weight > 0.0f)) throw std::runtime_error("DeepFilterNet2 segmented synthesis produced an uncovered sample");
        // The weights sum to about 1; dividing removes their rounding error. Only the first n
        // samples are returned, which drops the padding.
        result.samples[static_cast<std::size_t>(i)] = sum[static_cast<std::size_t>(i)] / weight;
    }
    return result;
}

}  // namespace engine::audio
