/*
 * Turns 480-sample frames into network features and, given one gain per band, back into audio.
 * Analysis high-passes the input, windows it with the frame before, finds a pitch period in a
 * longer history, and transforms the window together with a copy taken one period earlier; band
 * energies, correlations and features come from these two spectra. Synthesis works one frame late:
 * it shapes the spectrum kept by the preceding synthesis call, overlap-adds it and then stores the
 * current one. Everything carried between frames lives in RnnoiseAudioDspState, so each stream
 * needs its own state, with one analysis followed by one synthesis per frame, in order.
 */
#include "engine/models/enhancement/rnnoise/rnnoise_dsp.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/audio/lane_fft.h"
#include "engine/audio/real_fft_kernel.h"

namespace engine::audio {
namespace {

constexpr std::int64_t kFrame = kRnnoiseFrameSize;
constexpr std::int64_t kWindow = kRnnoiseWindowSize;
constexpr std::int64_t kBins = kRnnoiseBins;
constexpr std::int64_t kBands = kRnnoiseBands;
// Full-rate samples. The pitch buffer's 1728 samples are 768 of history plus the 960 of the
// current window, so a window can start up to 768 samples back.
constexpr std::int64_t kPitchMaxPeriod = 768;
constexpr std::int64_t kPitchFrame = 960;
constexpr std::int64_t kLowpassLength = kRnnoisePitchBufferSize / 2;  // 864
constexpr std::int32_t kMinPeriod = 60;
// Lanes are interleaved in the kernel's buffers: value i of lane l sits at i * kLanes + l.
constexpr std::size_t kLanes = kFFTLanes;
constexpr double kPi = 3.14159265358979323846;

using Complex = std::complex<float>;

const std::int32_t* eband() { return kRnnoiseEband20ms.data(); }

// The cosines of the band DCT, in single precision as every term uses them.
const std::array<float, kBands * kBands>& dct_table() {
    // Built on first use; initialisation of a local static is thread-safe, and the table is only
    // read afterwards. Row k is the output coefficient, column j the input band.
    static const std::array<float, kBands * kBands> table = [] {
        std::array<float, kBands * kBands> t{};
        for (std::int64_t k = 0; k < kBands; ++k) {
            for (std::int64_t j = 0; j < kBands; ++j) {
                t[k * kBands + j] = std::cos(static_cast<float>((j + 0.5) * k * kPi / kBands));
            }
        }
        return t;
    }();
    return table;
}

void band_dct(const float* in, float* out) {
    const auto& table = dct_table();
    for (std::int64_t k = 0; k < kBands; ++k) {
        double sum = 0.0;
        for (std::int64_t j = 0; j < kBands; ++j) {
            sum += static_cast<double>(in[j]) * static_cast<double>(table[k * kBands + j]);
        }
        // Row 0 gets a further 1/sqrt(2). Equal inputs of 1 give 32 * 0.30151135 * 0.70710677,
        // about 6.82, in coefficient 0 and nearly nothing elsewhere.
        sum *= 0.30151135;
        if (k == 0) sum *= 0.70710677;
        out[k] = static_cast<float>(sum);
    }
}

// Triangular band sums of per-bin values; band b takes the sum at edge b + 1.
template <typename BinValue>
void band_sums(float* bands, BinValue&& value) {
    // One sum per band edge, two more than there are bands. Each bin splits its value between the
    // edges around it: in an interval 4 bins wide, the second bin gives 0.75 to the lower edge and
    // 0.25 to the upper.
    float sums[kBands + 2] = {};
    const std::int32_t* e = eband();
    for (std::int64_t i = 0; i <= kBands; ++i) {
        const std::int32_t width = e[i + 1] - e[i];
        for (std::int32_t k = e[i]; k < e[i + 1]; ++k) {
            const float frac = static_cast<float>(k - e[i]) / static_cast<float>(width);
            const float v = value(k);
            sums[i] += (1.0f - frac) * v;
            sums[i + 1] += frac * v;
        }
    }
    // The outermost edges have only half a triangle and no band of their own, so they join their
    // neighbours. With equal widths the joined weight is 1.5 triangles, and 2/3 brings it back to
    // one.
    sums[1] = (sums[0] + sums[1]) * 2.0f / 3.0f;
    sums[kBands] = (sums[kBands] + sums[kBands + 1]) * 2.0f / 3.0f;
    for (std::int64_t b = 0; b < kBands; ++b) bands[b] = sums[b + 1];
}

void band_energy(float* bands, const Complex* x) {
    band_sums(bands, [x](std::int32_t k) { return x[k].real() * x[k].real() + x[k].imag() * x[k].imag(); });
}

// Forward transforms of up to kLanes 960-sample lines in one kernel call (scale 1).
void forward_fft(RnnoiseAudioDspState& state, const float* const* lines, Complex* const* outputs, std::size_t count) {
    float* in = state.fft_in.data();
    // The buffer is shared with inverse_fft, so lanes from count upwards would otherwise carry
    // stale values into the transform.
    std::fill(state.fft_in.begin(), state.fft_in.end(), 0.0f);
    for (std::size_t lane = 0; lane < count; ++lane) {
        for (std::int64_t i = 0; i < kWindow; ++i) in[i * kLanes + lane] = lines[lane][i];
    }
    state.fft->forward(in, state.fft_out.data(), state.fft_scratch.data());
    const float* out = state.fft_out.data();
    for (std::size_t lane = 0; lane < count; ++lane) {
        for (std::int64_t k = 0; k < kBins; ++k) {
            outputs[lane][k] = Complex(out[(2 * k) * kLanes + lane], out[(2 * k + 1) * kLanes + lane]);
        }
    }
}

void inverse_fft(RnnoiseAudioDspState& state, const Complex* spectrum, float* output) {
    float* in = state.fft_in.data();
    // Only lane 0 carries a spectrum; the rest are transformed as zeros and ignored.
    std::fill(state.fft_in.begin(), state.fft_in.begin() + 2 * kBins * kLanes, 0.0f);
    for (std::int64_t k = 0; k < kBins; ++k) {
        in[(2 * k) * kLanes] = spectrum[k].real();
        in[(2 * k + 1) * kLanes] = spectrum[k].imag();
    }
    state.fft->inverse(in, state.fft_out.data(), state.fft_scratch.data());
    // The forward transform is left unscaled, so the whole 1/960 of the round trip is applied
    // here.
    const float scale = 1.0f / static_cast<float>(kWindow);
    for (std::int64_t i = 0; i < kWindow; ++i) output[i] = state.fft_out[i * kLanes] * scale;
}

void apply_window(float* x) {
    const float* w = rnnoise_half_window();
    // One stored half serves both ends, as the window is symmetric.
    for (std::int64_t i = 0; i < kFrame; ++i) {
        x[i] *= w[i];
        x[kWindow - 1 - i] *= w[i];
    }
}

// Half-rate copy of the pitch buffer, whitened by a fourth-order LPC and a five-tap FIR.
void pitch_downsample(const float* b, float* x_lp) {
    // The first sample has no left neighbour, so its weights add up to 0.75 instead of 1.
    x_lp[0] = 0.5f * b[0] + 0.25f * b[1];
    for (std::int64_t i = 1; i < kLowpassLength; ++i) {
        x_lp[i] = 0.5f * b[2 * i] + 0.25f * (b[2 * i - 1] + b[2 * i + 1]);
    }
    float ac[5];
    for (std::int64_t k = 0; k < 5; ++k) {
        double sum = 0.0;
        for (std::int64_t i = k; i < kLowpassLength; ++i) sum += static_cast<double>(x_lp[i]) * x_lp[i - k];
        ac[k] = static_cast<float>(sum);
    }
    // Raising lag 0 slightly and shrinking the higher lags keeps the recursion well conditioned on
    // nearly periodic input. At k = 4 the factor is 1 - 0.032^2, about 0.999.
    ac[0] *= 1.0001f;
    for (std::int64_t k = 1; k < 5; ++k) {
        const float f = 0.008f * static_cast<float>(k);
        ac[k] -= ac[k] * f * f;
    }
    // Levinson recursion on values scaled by 1/8, kept so as the whitening uses them.
    float a[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    // An all-zero buffer leaves the coefficients at zero instead of dividing by a zero error.
    if (ac[0] != 0.0f) {
        float error = ac[0];
        for (std::int64_t i = 0; i < 4; ++i) {
            double rr = 0.0;
            for (std::int64_t j = 0; j < i; ++j) rr += static_cast<double>(a[j]) * ac[i - j];
            rr += ac[i + 1] / 8.0;
            const float r = static_cast<float>(-8.0 * rr / error);
            a[i] = r / 8.0f;
            // Updates mirrored pairs in place, which is why both values are read before either is
            // written. For odd i the middle coefficient is its own partner and gets the same value
            // twice.
            for (std::int64_t j = 0; j < (i + 1) / 2; ++j) {
                const float t1 = a[j];
                const float t2 = a[i - 1 - j];
                a[j] = t1 + r * t2;
                a[i - 1 - j] = t2 + r * t1;
            }
            error = error - r * r * error;
            // Once the prediction error is below a thousandth of the energy, the remaining
            // coefficients stay zero.
            if (error < 0.001f * ac[0]) break;
        }
    }
    // Scales the coefficients by 0.9, 0.81, 0.729 and 0.6561, which softens the filter's sharp
    // spectral features.
    float tap = 1.0f;
    for (float& coefficient : a) {
        tap *= 0.9f;
        coefficient *= tap;
    }
    const float c = 0.8f;
    // The product of the LPC polynomial and 1 + 0.8z^-1, less its leading 1, which the loop
    // supplies by starting the sum at x.
    const float n[5] = {a[0] + c, a[1] + c * a[0], a[2] + c * a[1], a[3] + c * a[2], c * a[3]};
    float history[5] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f};  // unfiltered x_lp[i-1] .. x_lp[i-5]
    for (std::int64_t i = 0; i < kLowpassLength; ++i) {
        const float x = x_lp[i];
        float sum = x;
        for (std::int64_t k = 0; k < 5; ++k) sum += n[k] * history[k];
        for (std::int64_t k = 4; k > 0; --k) history[k] = history[k - 1];
        history[0] = x;
        x_lp[i] = sum;
    }
}

// The lag search and the final refinement sum in double, remove_doubling's candidate tests in
// float. Swapping the two can change which lag wins a close comparison.
double dot_double(const float* x, const float* y, std::int64_t length) {
    double sum = 0.0;
    for (std::int64_t j = 0; j < length; ++j) sum += static_cast<double>(x[j]) * y[j];
    return sum;
}

float dot_float(const float* x, const float* y, std::int64_t length) {
    float sum = 0.0f;
    for (std::int64_t j = 0; j < length; ++j) sum += x[j] * y[j];
    return sum;
}

// The two lags of the largest normalised positive correlation, best first.
void best_pitch(const float* c, const float* y, std::int64_t length, std::int64_t lags, std::int64_t best[2]) {
    // Starting at 1, and never falling below it later, keeps the energy positive even for silence.
    float syy = 1.0f;
    for (std::int64_t j = 0; j < length; ++j) syy += y[j] * y[j];
    // These starting values let the first positive correlation win both comparisons. If none is
    // positive, lags 0 and 1 are returned.
    float best_num[2] = {-1.0f, -1.0f};
    float best_den[2] = {0.0f, 0.0f};
    best[0] = 0;
    best[1] = 1;
    for (std::int64_t i = 0; i < lags; ++i) {
        if (c[i] > 0.0f) {
            // The small factor keeps the square and the cross products within float range. It is
            // common to all candidates, so the ranking does not change.
            const float scaled = c[i] * 1e-12f;
            const float num = scaled * scaled;
            // Compares c^2 / energy by cross-multiplying, without a division. A candidate must
            // beat the runner-up before it is tried against the leader.
            if (num * best_den[1] > best_num[1] * syy) {
                if (num * best_den[0] > best_num[0] * syy) {
                    best_num[1] = best_num[0];
                    best_den[1] = best_den[0];
                    best[1] = best[0];
                    best_num[0] = num;
                    best_den[0] = syy;
                    best[0] = i;
                } else {
                    best_num[1] = num;
                    best_den[1] = syy;
                    best[1] = i;
                }
            }
        }
        // Slides the energy window on by one sample. This also runs after the last lag, so y must
        // hold length + lags values.
        syy = std::max(1.0f, syy + y[i + length] * y[i + length] - y[i] * y[i]);
    }
}

// Coarse search at a quarter of the rate, then the fine search around the two best lags.
std::int64_t pitch_search(const float* x_lp) {
    // Lags here are offsets from the start of the history, not periods: half-rate lag tau means a
    // period of 384 - tau, so lag 0 is the longest. The 294 fine lags reach down to 91 half-rate
    // samples; shorter periods come only from remove_doubling.
    constexpr std::int64_t kCoarseLength = 240;
    constexpr std::int64_t kCoarseLags = 147;
    constexpr std::int64_t kFineLags = 294;
    float x4[kCoarseLength];
    float y4[kCoarseLength + kCoarseLags];
    for (std::int64_t j = 0; j < kCoarseLength; ++j) x4[j] = x_lp[kPitchMaxPeriod / 2 + 2 * j];
    for (std::int64_t j = 0; j < kCoarseLength + kCoarseLags; ++j) y4[j] = x_lp[2 * j];
    float c4[kCoarseLags];
    for (std::int64_t tau = 0; tau < kCoarseLags; ++tau) {
        c4[tau] = static_cast<float>(dot_double(x4, y4 + tau, kCoarseLength));
    }
    std::int64_t coarse[2];
    best_pitch(c4, y4, kCoarseLength, kCoarseLags, coarse);

    float cf[kFineLags];
    const float* target = x_lp + kPitchMaxPeriod / 2;
    for (std::int64_t tau = 0; tau < kFineLags; ++tau) {
        cf[tau] = 0.0f;
        // A coarse lag is worth two fine ones, so only the five fine lags around each doubled
        // candidate are computed. The others stay 0, which best_pitch skips.
        if (std::abs(tau - 2 * coarse[0]) > 2 && std::abs(tau - 2 * coarse[1]) > 2) continue;
        cf[tau] = std::max(-1.0f, static_cast<float>(dot_double(target, x_lp + tau, kFrame)));
    }
    std::int64_t fine[2];
    best_pitch(cf, x_lp, kFrame, kFineLags, fine);
    const std::int64_t b = fine[0];
    std::int64_t offset = 0;
    // The neighbour comparison needs a lag on both sides, so a peak at either end is returned as 2
    // * b, in full-rate samples.
    if (b >= 1 && b <= kFineLags - 2) {
        const float a = cf[b - 1];
        const float m = cf[b];
        const float c = cf[b + 1];
        if (c - a > 0.7f * (m - a)) {
            offset = 1;
        } else if (a - c > 0.7f * (m - c)) {
            offset = -1;
        }
    }
    return 2 * b - offset;
}

// Prefers a sub-multiple of the period when it correlates nearly as well; sets the period
// (60 .. 767) and the pitch gain in the state.
void remove_doubling(RnnoiseAudioDspState& state, const float* x, std::int64_t t0) {
    constexpr std::int64_t kN = kFrame;
    constexpr std::int64_t kMaxPeriod = kPitchMaxPeriod / 2;  // 384
    constexpr std::int64_t kMinPeriodHalf = 30;
    const std::int32_t* multipliers = eband() + 34;
    // The state keeps the period at full rate, while everything in this function is at half rate.
    const std::int64_t previous_period = state.last_pitch_period / 2;
    const float previous_gain = state.last_pitch_gain;

    const float xx = dot_float(x, x, kN);
    const float xy0 = dot_float(x, x - t0, kN);
    // Entry i is the energy of the 480 samples starting i before x. One running sum fills the
    // table, so a candidate costs no extra energy pass. x must have 384 samples of history before
    // it.
    float yy_lookup[kMaxPeriod + 1];
    yy_lookup[0] = xx;
    float running = xx;
    for (std::int64_t i = 1; i <= kMaxPeriod; ++i) {
        running += x[-i] * x[-i] - x[kN - i] * x[kN - i];
        yy_lookup[i] = std::max(0.0f, running);
    }
    const float g0 = xy0 / std::sqrt(1.0f + xx * yy_lookup[t0]);
    float best_xy = xy0;
    float best_yy = yy_lookup[t0];
    std::int64_t period = t0;
    float gain = g0;
    for (std::int64_t k = 2; k <= 15; ++k) {
        // t0 / k rounded to nearest: t0 = 100 and k = 3 give 33. The result only shrinks as k
        // grows, so the loop can stop at the first one below 30.
        const std::int64_t t1 = (2 * t0 + k) / (2 * k);
        if (t1 < kMinPeriodHalf) break;
        std::int64_t t1b;
        if (k == 2) {
            // The second lag is one and a half periods, or t0 itself when that would leave the
            // history: t0 = 200 tests 100 and 300, t0 = 300 tests 150 and 300.
            t1b = t1 + t0 > kMaxPeriod ? t0 : t0 + t1;
        } else {
            t1b = (2 * multipliers[k] * t0 + k) / (2 * k);
        }
        // A true shorter period should also correlate at its multiples, so the candidate is judged
        // on the average over two lags.
        const float xy = 0.5f * (dot_float(x, x - t1, kN) + dot_float(x, x - t1b, kN));
        const float yy = 0.5f * (yy_lookup[t1] + yy_lookup[t1b]);
        const float g1 = xy / std::sqrt(1.0f + xx * yy);
        float cont = 0.0f;
        const std::int64_t distance = std::abs(t1 - previous_period);
        // A candidate close to the previous frame's period gets a lower threshold, which steadies
        // the track. At a distance of 2 this holds only for small k: with t0 = 200, up to k = 6.
        if (distance <= 1) {
            cont = previous_gain;
        } else if (distance <= 2 && 5 * k * k < t0) {
            cont = 0.5f * previous_gain;
        }
        // Short periods need stronger evidence. With g0 = 0.8 and no continuity bonus, the
        // threshold is 0.68 below 90 and 0.56 from there on.
        const float threshold =
            t1 < 90 ? std::max(0.4f, 0.85f * g0 - cont) : std::max(0.3f, 0.7f * g0 - cont);
        // Candidates are measured against g0, not against each other, so the last to pass, which
        // is the shortest, wins even if an earlier one correlated better.
        if (g1 > threshold) {
            best_xy = xy;
            best_yy = yy;
            period = t1;
            gain = g1;
        }
    }
    best_xy = std::max(0.0f, best_xy);
    float pitch_gain = best_yy <= best_xy ? 1.0f : best_xy / (best_yy + 1.0f);
    double r[3];
    // Compares the lags one below, at and one above the chosen period; a strong neighbour shifts
    // the doubled result by one, which is how odd full-rate periods arise. A period of 100 leaning
    // upwards becomes 201.
    for (std::int64_t k = 0; k < 3; ++k) r[k] = dot_double(x, x - (period + k - 1), kN);
    std::int64_t offset = 0;
    if (r[2] - r[0] > 0.7 * (r[1] - r[0])) {
        offset = 1;
    } else if (r[0] - r[2] > 0.7 * (r[1] - r[2])) {
        offset = -1;
    }
    pitch_gain = std::min(pitch_gain, gain);
    state.last_pitch_period = static_cast<std::int32_t>(std::max<std::int64_t>(kMinPeriod, 2 * period + offset));
    state.last_pitch_gain = pitch_gain;
}

}  // namespace

const float* rnnoise_half_window() {
    static const std::array<float, kFrame> window = [] {
        std::array<float, kFrame> w{};
        for (std::int64_t i = 0; i < kFrame; ++i) {
            // Entries i and 479 - i have squares that add up to 1. The window is applied once
            // before the forward transform and once after the inverse, so overlapping halves of an
            // unchanged spectrum add back to the input.
            const double s = std::sin(0.5 * kPi * (static_cast<double>(i) + 0.5) / static_cast<double>(kFrame));
            w[i] = static_cast<float>(std::sin(0.5 * kPi * s * s));
        }
        return w;
    }();
    return window.data();
}

// The scratch size is read from fft, so the class must declare fft before fft_scratch: members are
// initialised in declaration order.
RnnoiseAudioDspState::RnnoiseAudioDspState()
    : analysis_memory(kFrame),
      synthesis_memory(kFrame),
      pitch_buffer(kRnnoisePitchBufferSize),
      highpass_memory(2),
      last_gains(kBands),
      delayed_spectrum(kBins),
      delayed_pitch_spectrum(kBins),
      delayed_band_energy(kBands),
      delayed_pitch_energy(kBands),
      delayed_pitch_correlation(kBands),
      analysis_buffer(kWindow),
      pitch_window_buffer(kWindow),
      synthesis_buffer(kWindow),
      fft(lookup_real_fft_kernel(kWindow)),
      fft_in(2 * kBins * kLanes),  // the larger of 960 samples and 481 complex bins per lane
      fft_out(2 * kBins * kLanes),
      fft_scratch(fft->scratch_floats()) {}

RnnoiseAudioDspState::~RnnoiseAudioDspState() = default;

// Buffers keep their sizes, so the state can be used again at once. A last period of 0 gives no
// continuity bonus, as the lags tested are at least 30.
void RnnoiseAudioDspState::clear() {
    for (auto* buffer : {&analysis_memory, &synthesis_memory, &pitch_buffer, &highpass_memory, &last_gains,
                         &delayed_band_energy, &delayed_pitch_energy, &delayed_pitch_correlation, &analysis_buffer,
                         &pitch_window_buffer, &synthesis_buffer, &fft_in, &fft_out, &fft_scratch}) {
        std::fill(buffer->begin(), buffer->end(), 0.0f);
    }
    std::fill(delayed_spectrum.begin(), delayed_spectrum.end(), Complex());
    std::fill(delayed_pitch_spectrum.begin(), delayed_pitch_spectrum.end(), Complex());
    last_pitch_gain = 0.0f;
    last_pitch_period = 0;
}

void interp_band_gain(float* out, const float* band_values) {
    const std::int32_t* e = eband();
    // Bins from the last band edge upwards are not written again and keep this zero, so a spectrum
    // multiplied by the result is muted there.
    std::fill(out, out + kBins, 0.0f);
    // The counterpart of band_sums: band i - 1 has full weight at edge i and fades linearly into
    // band i at edge i + 1. Below the first and above the last of these centres the value is held
    // flat.
    for (std::int64_t i = 1; i < kBands; ++i) {
        const std::int32_t width = e[i + 1] - e[i];
        for (std::int32_t k = e[i]; k < e[i + 1]; ++k) {
            const float frac = static_cast<float>(k - e[i]) / static_cast<float>(width);
            out[k] = (1.0f - frac) * band_values[i - 1] + frac * band_values[i];
        }
    }
    out[0] = band_values[0];
    out[1] = band_values[0];
    std::fill(out + e[kBands], out + e[kBands + 1], band_values[kBands - 1]);
}

bool rnnoise_log_band_features(const float* band_energy_values, float* features) {
    float log_spectrum[kBands];
    float follow = -2.0f;
    float log_max = -2.0f;
    float energy = 0.0f;
    for (std::int64_t b = 0; b < kBands; ++b) {
        float l = std::log10(band_energy_values[b] + 0.01f);
        // A band may lie at most 1.5 below the one before it and 7 below the highest so far. After
        // a band at 4, empty bands read 2.5, 1, -0.5 and then -2, the logarithm of the 0.01
        // offset.
        l = std::max(l, follow - 1.5f);
        l = std::max(l, log_max - 7.0f);
        log_spectrum[b] = l;
        log_max = std::max(log_max, l);
        follow = std::max(follow - 1.5f, l);
        energy += band_energy_values[b];
    }
    // The test uses the raw energies, not the floored logarithms. Only the first 32 features are
    // cleared; the caller's others are left alone.
    if (energy < 0.04f) {
        std::fill(features, features + kBands, 0.0f);
        return true;
    }
    band_dct(log_spectrum, features);
    features[0] -= 12.0f;
    features[1] -= 4.0f;
    return false;
}

void analyze_rnnoise_audio_frame(RnnoiseAudioDspState& state, const float* input, RnnoiseAnalyzedAudioFrame& frame) {
    frame = RnnoiseAnalyzedAudioFrame{};
    // High-pass biquad (1 - 2z^-1 + z^-2) / (1 - 1.99599z^-1 + 0.996z^-2), written into the
    // second half of the analysis buffer.
    float* h = state.analysis_buffer.data() + kFrame;
    // The filter memory runs on from the previous call, so frames must arrive in order and without
    // gaps.
    float m0 = state.highpass_memory[0];
    float m1 = state.highpass_memory[1];
    for (std::int64_t i = 0; i < kFrame; ++i) {
        const float x = input[i];
        const float y = x + m0;
        m0 = m1 - 2.0f * x + 1.99599f * y;
        m1 = x - 0.996f * y;
        h[i] = y;
    }
    state.highpass_memory[0] = m0;
    state.highpass_memory[1] = m1;

    // The saved previous frame must be read before the new one replaces it, and both histories
    // must take the new samples before the window is applied, since they need them unwindowed.
    std::copy(state.analysis_memory.begin(), state.analysis_memory.end(), state.analysis_buffer.begin());
    std::copy(h, h + kFrame, state.analysis_memory.begin());
    std::copy(state.pitch_buffer.begin() + kFrame, state.pitch_buffer.end(), state.pitch_buffer.begin());
    std::copy(h, h + kFrame, state.pitch_buffer.end() - kFrame);
    apply_window(state.analysis_buffer.data());

    float x_lp[kLowpassLength];
    pitch_downsample(state.pitch_buffer.data(), x_lp);
    const std::int64_t lag = pitch_search(x_lp);
    // Lag 0 would give 384, and remove_doubling also reads one sample beyond its period, before
    // the start of x_lp. Capping at 383 prevents that and limits the full-rate period to 767.
    const std::int64_t t0 = lag < 1 ? kPitchMaxPeriod / 2 - 1 : (kPitchMaxPeriod - lag) / 2;
    remove_doubling(state, x_lp + kPitchMaxPeriod / 2, t0);
    const std::int64_t period = state.last_pitch_period;

    // The current window starts at 768 in the pitch buffer, so this is the same stretch one period
    // earlier. With periods of 60 to 767 it stays inside the buffer.
    std::copy_n(state.pitch_buffer.begin() + (kPitchMaxPeriod - period), kPitchFrame, state.pitch_window_buffer.begin());
    apply_window(state.pitch_window_buffer.data());
    const float* lines[2] = {state.analysis_buffer.data(), state.pitch_window_buffer.data()};
    Complex* spectra[2] = {frame.spectrum.data(), frame.pitch_spectrum.data()};
    forward_fft(state, lines, spectra, 2);

    const Complex* x = frame.spectrum.data();
    const Complex* p = frame.pitch_spectrum.data();
    band_energy(frame.band_energy.data(), x);
    band_energy(frame.pitch_energy.data(), p);
    band_sums(frame.pitch_correlation.data(),
              [x, p](std::int32_t k) { return x[k].real() * p[k].real() + x[k].imag() * p[k].imag(); });
    // Normalises to a correlation coefficient; the 0.001 avoids dividing by zero in empty bands.
    for (std::int64_t b = 0; b < kBands; ++b) {
        frame.pitch_correlation[b] /= std::sqrt(0.001f + frame.band_energy[b] * frame.pitch_energy[b]);
    }
    // Features 32 to 63 are the transformed correlations and 64 the period, from -2.4 at 60 to
    // 4.67 at 767. The log-band features fill 0 to 31 last and decide whether the frame is silent.
    band_dct(frame.pitch_correlation.data(), frame.features.data() + kBands);
    frame.features[2 * kBands] = 0.01f * static_cast<float>(period - 300);
    frame.silent = rnnoise_log_band_features(frame.band_energy.data(), frame.features.data());
}

RnnoiseAnalyzedAudioFrame analyze_rnnoise_audio_frame(RnnoiseAudioDspState& state, const float* input) {
    RnnoiseAnalyzedAudioFrame frame;
    analyze_rnnoise_audio_frame(state, input, frame);
    return frame;
}

void synthesize_rnnoise_audio_frame(RnnoiseAudioDspState& state, const RnnoiseAnalyzedAudioFrame& frame,
                                    const float* gains, float* output) {
    Complex* d = state.delayed_spectrum.data();
    const Complex* dp = state.delayed_pitch_spectrum.data();
    const float* de = state.delayed_band_energy.data();
    const float* dep = state.delayed_pitch_energy.data();
    const float* dc = state.delayed_pitch_correlation.data();
    // The flag belongs to the current frame, while the spectrum shaped here is the previous one.
    // For a silent frame the gains are not read and that spectrum goes out unchanged, but the
    // overlap and the delay still advance.
    if (!frame.silent) {
        float interpolated[kBins];
        float band[kBands];
        for (std::int64_t b = 0; b < kBands; ++b) {
            const float g = gains[b];
            float r;
            // Sets how much pitch spectrum to mix in: all of it where the correlation exceeds the
            // gain, none at a gain of 1. A correlation of 0.5 with a gain of 0.8 gives 0.09 /
            // 0.481, so r is about 0.43.
            if (dc[b] > g) {
                r = 1.0f;
            } else {
                const float ratio = dc[b] * dc[b] * (1.0f - g * g) / (0.001f + g * g * (1.0f - dc[b] * dc[b]));
                r = std::sqrt(std::min(1.0f, std::max(0.0f, ratio)));
            }
            // Also scales the pitch spectrum to the energy of the band it is added to.
            band[b] = r * std::sqrt(de[b] / (1e-8f + dep[b]));
        }
        interp_band_gain(interpolated, band);
        for (std::int64_t k = 0; k < kBins; ++k) d[k] += interpolated[k] * dp[k];

        // Adding the pitch spectrum changes the band energies, so they are brought back to their
        // earlier values before the gains apply.
        float energy[kBands];
        band_energy(energy, d);
        for (std::int64_t b = 0; b < kBands; ++b) band[b] = std::sqrt(de[b] / (1e-8f + energy[b]));
        interp_band_gain(interpolated, band);
        for (std::int64_t k = 0; k < kBins; ++k) d[k] *= interpolated[k];

        for (std::int64_t b = 0; b < kBands; ++b) {
            // A gain may fall to no less than 0.6 of the stored one, which lets reverberant tails
            // fade instead of cutting off.
            band[b] = std::max(gains[b], 0.6f * state.last_gains[b]);
            // The stored gain is rescaled by the energy change to the current frame, the one
            // shaped next. A gain of 0.5 with energy falling from 100 to 50 is stored as about 1,
            // so the next floor is 0.6.
            state.last_gains[b] = std::min(1.0f, band[b] * (de[b] + 0.001f) / (frame.band_energy[b] + 0.001f));
        }
        interp_band_gain(interpolated, band);
        for (std::int64_t k = 0; k < kBins; ++k) d[k] *= interpolated[k];
    }
    inverse_fft(state, d, state.synthesis_buffer.data());
    apply_window(state.synthesis_buffer.data());
    // The first half completes the overlap with the tail saved last time; the second half waits
    // for the next call.
    for (std::int64_t i = 0; i < kFrame; ++i) output[i] = state.synthesis_buffer[i] + state.synthesis_memory[i];
    std::copy(state.synthesis_buffer.begin() + kFrame, state.synthesis_buffer.end(), state.synthesis_memory.begin());

    // Must come last, since the delayed spectrum was modified in place and all the delayed values
    // were needed above. It runs for silent frames too, which keeps the one-frame delay constant.
    std::copy(frame.spectrum.begin(), frame.spectrum.end(), state.delayed_spectrum.begin());
    std::copy(frame.pitch_spectrum.begin(), frame.pitch_spectrum.end(), state.delayed_pitch_spectrum.begin());
    std::copy(frame.band_energy.begin(), frame.band_energy.end(), state.delayed_band_energy.begin());
    std::copy(frame.pitch_energy.begin(), frame.pitch_energy.end(), state.delayed_pitch_energy.begin());
    std::copy(frame.pitch_correlation.begin(), frame.pitch_correlation.end(),
              state.delayed_pitch_correlation.begin());
}

}  // namespace engine::audio
