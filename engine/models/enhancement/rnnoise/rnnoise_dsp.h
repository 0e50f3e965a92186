#pragma once

// The host-side signal path of the RNNoise denoiser around its network: analysis of one 10 ms
// frame of 48 kHz mono audio (480 samples) into 65 features plus what synthesis needs, and
// synthesis of 480 output samples from the network's 32 band gains by a pitch comb filter,
// band gains, inverse FFT and overlap-add. Output lags input by 960 samples (two frames).
//
// One RnnoiseAudioDspState per stream, used by one thread at a time. Analyses may run ahead of
// the matching syntheses: analysis writes nothing that synthesis reads except the returned record.

#include <array>
#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

namespace engine::audio {

class RealFFTKernel;

inline constexpr std::int64_t kRnnoiseFrameSize = 480;
inline constexpr std::int64_t kRnnoiseWindowSize = 960;
inline constexpr std::int64_t kRnnoiseBins = 481;
inline constexpr std::int64_t kRnnoiseBands = 32;
inline constexpr std::int64_t kRnnoisePitchBufferSize = 1728;
inline constexpr std::int64_t kRnnoiseFeatures = 65;

// 34 band edges in FFT bins, then the 16 multipliers of the pitch doubling check.
inline constexpr std::array<std::int32_t, 50> kRnnoiseEband20ms = {
    0,   2,   4,   6,   8,   10,  12,  15,  18,  21,  24,  28,  32,  36,  41,  47,  53,
    60,  68,  77,  87,  98,  110, 124, 140, 157, 176, 198, 223, 251, 282, 317, 356, 400,
    0,   0,   3,   2,   3,   2,   5,   2,   3,   2,   3,   2,   5,   2,   3,   2};

struct RnnoiseAudioDspState {
    RnnoiseAudioDspState();
    ~RnnoiseAudioDspState();
    RnnoiseAudioDspState(const RnnoiseAudioDspState&) = delete;
    RnnoiseAudioDspState& operator=(const RnnoiseAudioDspState&) = delete;

    std::vector<float> analysis_memory;                         // 480: previous high-passed frame
    std::vector<float> synthesis_memory;                        // 480: tail of the previous inverse FFT
    std::vector<float> pitch_buffer;                            // 1728: high-passed samples, oldest first
    std::vector<float> highpass_memory;                         // 2
    std::vector<float> last_gains;                              // 32
    std::vector<std::complex<float>> delayed_spectrum;          // 481
    std::vector<std::complex<float>> delayed_pitch_spectrum;    // 481
    std::vector<float> delayed_band_energy;                     // 32
    std::vector<float> delayed_pitch_energy;                    // 32
    std::vector<float> delayed_pitch_correlation;               // 32
    std::vector<float> analysis_buffer;                         // 960 scratch
    std::vector<float> pitch_window_buffer;                     // 960 scratch
    std::vector<float> synthesis_buffer;                        // 960 scratch
    float last_pitch_gain = 0.0f;
    std::int32_t last_pitch_period = 0;

    // The 960-point transform and its lane buffers, held here so a frame allocates nothing.
    std::shared_ptr<const RealFFTKernel> fft;
    std::vector<float> fft_in;
    std::vector<float> fft_out;
    std::vector<float> fft_scratch;

    // Every buffer element and both last_* fields back to zero; sizes kept.
    void clear();
};

struct RnnoiseAnalyzedAudioFrame {
    std::array<float, kRnnoiseFeatures> features{};
    std::array<float, kRnnoiseBands> band_energy{};
    std::array<float, kRnnoiseBands> pitch_energy{};
    std::array<float, kRnnoiseBands> pitch_correlation{};
    std::array<std::complex<float>, kRnnoiseBins> spectrum{};
    std::array<std::complex<float>, kRnnoiseBins> pitch_spectrum{};
    bool silent = false;
};

// input: 480 samples of the current frame.
RnnoiseAnalyzedAudioFrame analyze_rnnoise_audio_frame(RnnoiseAudioDspState& state, const float* input);
// The same, into a caller's record (overwritten in full), so a loop reuses its records.
void analyze_rnnoise_audio_frame(RnnoiseAudioDspState& state, const float* input, RnnoiseAnalyzedAudioFrame& frame);
// gains: the network's 32 gains for `frame`; output: 480 samples written in full.
void synthesize_rnnoise_audio_frame(RnnoiseAudioDspState& state, const RnnoiseAnalyzedAudioFrame& frame,
                                    const float* gains, float* output);
// band_values: 32; out: 481 bins written in full (bins 400 .. 480 zero).
void interp_band_gain(float* out, const float* band_values);
// The 480-value half window, built once per process on first use.
const float* rnnoise_half_window();
// Features 0 .. 31 from the band energies (floored log spectrum, DCT, offsets on 0 and 1);
// returns whether the frame is silent (energies summing below 0.04), leaving them zero then.
bool rnnoise_log_band_features(const float* band_energy, float* features);

}  // namespace engine::audio
