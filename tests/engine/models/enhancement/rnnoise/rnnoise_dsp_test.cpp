// The frame analysis and synthesis: the worked cases of the design, a float64 numpy reference
// of the analysis, and the reconstruction and ordering properties of synthesis.
#include "engine/models/enhancement/rnnoise/rnnoise_dsp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "tests/engine/models/enhancement/rnnoise/rnnoise_test_support.h"

namespace {

using namespace engine::audio;

constexpr std::size_t kFrame = 480;

TEST(RnnoiseDspTest, ZeroFrameOnFreshStateIsSilentWithPeriod766) {
    RnnoiseAudioDspState state;
    const std::vector<float> zeros(kFrame, 0.0f);
    const RnnoiseAnalyzedAudioFrame frame = analyze_rnnoise_audio_frame(state, zeros.data());
    EXPECT_TRUE(frame.silent);
    // The loop stops at 64 because the last feature is not zeroed by silence; it is checked on its
    // own below.
    for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(frame.features[i], 0.0f) << i;
    EXPECT_NEAR(frame.features[64], 4.66f, 1e-6f);
    // The pitch fields are checked on the state, not the frame: a silent frame still leaves a
    // period behind for the next call.
    EXPECT_EQ(state.last_pitch_period, 766);
    EXPECT_EQ(state.last_pitch_gain, 0.0f);
}

TEST(RnnoiseDspTest, SilenceIsBandEnergyBelowFourHundredths) {
    struct Case {
        float first_band;
        float second_band;
        bool silent;
    };
    // 0.04 exactly (as a float sum) is speech; anything below is silence.
    const Case cases[] = {{0.04f, 0.0f, false}, {0.03f, 0.01f, false}, {0.0399f, 0.0f, true}, {0.0f, 0.0f, true}};
    for (const Case& c : cases) {
        float energy[32] = {};
        // The energy is split over two distant bands so that the sum is tested: 0.03 and 0.01 are
        // each below the limit but together count as speech.
        energy[0] = c.first_band;
        energy[5] = c.second_band;
        float features[32];
        // The 7.0 fill shows that the silent path really writes its zeros and does not just leave
        // the array alone.
        std::fill(features, features + 32, 7.0f);
        EXPECT_EQ(rnnoise_log_band_features(energy, features), c.silent) << c.first_band << " + " << c.second_band;
        if (c.silent) {
            for (float f : features) EXPECT_EQ(f, 0.0f);
        }
    }
}

TEST(RnnoiseDspTest, ConstantInputBecomesSilentOnceTheHighPassSettles) {
    RnnoiseAudioDspState state;
    const std::vector<float> dc(kFrame, 0.5f);
    EXPECT_FALSE(analyze_rnnoise_audio_frame(state, dc.data()).silent);
    bool silent = false;
    // The state carries the filter's memory from call to call, so the constant fades over the
    // frames. Only the last result is kept: 40 frames of 480 samples are 0.4 s at 48 kHz.
    for (int frame = 1; frame < 40; ++frame) silent = analyze_rnnoise_audio_frame(state, dc.data()).silent;
    EXPECT_TRUE(silent);
}

TEST(RnnoiseDspTest, InterpolatedUnitGainsCoverTheBandsUpTo20kHz) {
    const std::vector<float> ones(32, 1.0f);
    // Filled with -1, a value no expected gain has, so a bin that was not written fails the check.
    std::vector<float> out(481, -1.0f);
    interp_band_gain(out.data(), ones.data());
    // A bin is 50 Hz wide, so bin 400 lies at 20 kHz. From there up to bin 480 the gain is 0 even
    // though the bands ask for 1.
    for (std::size_t k = 0; k < 481; ++k) EXPECT_EQ(out[k], k < 400 ? 1.0f : 0.0f) << k;
}

TEST(RnnoiseDspTest, AnalysisMatchesFloat64Reference) {
    const auto& reference = rnnoise_test::fixture("dsp_reference.json");
    const std::vector<float> samples = rnnoise_test::numbers(reference.require("samples"));
    const auto& frames = reference.require("frames").as_array();
    RnnoiseAudioDspState state;
    for (std::size_t f = 0; f < frames.size(); ++f) {
        // The frames follow each other in one signal and share one state, so they must be analysed
        // in order. The period has to match exactly, the features within 1e-5.
        const RnnoiseAnalyzedAudioFrame frame = analyze_rnnoise_audio_frame(state, samples.data() + f * kFrame);
        EXPECT_EQ(state.last_pitch_period, frames[f].require("period").as_i64()) << "frame " << f;
        const std::vector<float> expected = rnnoise_test::numbers(frames[f].require("features"));
        const std::vector<float> actual(frame.features.begin(), frame.features.end());
        EXPECT_LE(rnnoise_test::max_abs_difference(actual, expected), 1e-5f) << "frame " << f;
    }
}

// One tone inside every band, none near 20 kHz: each band carries far more energy than the
// renormalisation's 1e-8 floor, and removing the bins above 20 kHz changes nothing.
std::vector<float> band_tones(std::size_t frames) {
    std::vector<float> x(frames * kFrame, 0.0f);
    for (std::size_t b = 0; b < 30; ++b) {
        // Band edges count in 50 Hz bins. Edges of 4 and 5, for example, give a midpoint of 225
        // Hz, and the added 7 Hz moves the tone off the exact midpoint to 232 Hz.
        const double hz = 50.0 * (kRnnoiseEband20ms[b] + kRnnoiseEband20ms[b + 1]) / 2.0 + 7.0;
        for (std::size_t n = 0; n < x.size(); ++n) {
            // The phase shift b keeps the tones from all starting at zero together. With 30 tones
            // of amplitude 0.03 the sum cannot exceed 0.9.
            x[n] += static_cast<float>(0.03 * std::sin(2 * M_PI * hz * static_cast<double>(n) / 48000.0 + b));
        }
    }
    return x;
}

TEST(RnnoiseDspTest, UnitGainsReproduceTheHighPassedInputTwoFramesLate) {
    const std::size_t frames = 12;
    const std::vector<float> input = band_tones(frames);
    // The high-pass biquad written out; it is defined in single precision, whose rounding near
    // its poles at z = 1 is far above the tolerance.
    std::vector<float> highpassed(input.size());
    float m0 = 0.0f, m1 = 0.0f;
    for (std::size_t n = 0; n < input.size(); ++n) {
        const float y = input[n] + m0;
        // This update needs the previous m1, so it must come before m1 is overwritten. For a
        // constant 0.5 from rest, y is 0.5, m0 becomes -0.002005 and m1 0.002, so the next y is
        // 0.497995.
        m0 = m1 - 2.0f * input[n] + 1.99599f * y;
        m1 = input[n] - 0.996f * y;
        highpassed[n] = y;
    }
    RnnoiseAudioDspState state;
    const std::vector<float> gains(32, 1.0f);
    std::vector<float> output(input.size());
    for (std::size_t f = 0; f < frames; ++f) {
        const RnnoiseAnalyzedAudioFrame frame = analyze_rnnoise_audio_frame(state, input.data() + f * kFrame);
        ASSERT_FALSE(frame.silent);
        synthesize_rnnoise_audio_frame(state, frame, gains.data(), output.data() + f * kFrame);
    }
    // With a delay of two frames, the first output frame holds no input yet and must be exactly
    // zero.
    for (std::size_t n = 0; n < kFrame; ++n) EXPECT_EQ(output[n], 0.0f);
    // The first frame's abrupt onset has content above 20 kHz, which synthesis removes, so the
    // comparison starts one frame after the first output.
    double peak = 0.0, worst = 0.0;
    // Output sample 1440 is compared with filtered sample 480, so the first 480 filtered samples
    // are left out.
    for (std::size_t n = 3 * kFrame; n < output.size(); ++n) {
        peak = std::max(peak, static_cast<double>(std::abs(highpassed[n - 2 * kFrame])));
        worst = std::max(worst, static_cast<double>(std::abs(output[n] - highpassed[n - 2 * kFrame])));
    }
    // The error is taken relative to the loudest compared sample, so the limit does not depend on
    // the signal's level.
    EXPECT_LE(worst / peak, 1e-6);
}

TEST(RnnoiseDspTest, AnalysingAheadOfSynthesisChangesNothing) {
    const std::size_t frames = 64;
    const std::vector<float> input = rnnoise_test::noise(frames * kFrame, 0.3f, 11);
    const std::vector<float> gains = rnnoise_test::noise(frames * 32, 0.5f, 12);
    std::vector<float> unit_gains(gains.size());
    // The gains vary over bands and frames, so a record synthesized with another frame's gains
    // would change the output.
    for (std::size_t i = 0; i < gains.size(); ++i) unit_gains[i] = 0.5f + gains[i];

    RnnoiseAudioDspState alternating;
    std::vector<float> expected(input.size());
    for (std::size_t f = 0; f < frames; ++f) {
        const RnnoiseAnalyzedAudioFrame frame = analyze_rnnoise_audio_frame(alternating, input.data() + f * kFrame);
        synthesize_rnnoise_audio_frame(alternating, frame, unit_gains.data() + f * 32, expected.data() + f * kFrame);
    }
    RnnoiseAudioDspState ahead;
    std::vector<RnnoiseAnalyzedAudioFrame> records(frames);
    // All 64 analyses run before the first synthesis, on the same state. Each record must
    // therefore hold what synthesis needs from its frame, because the analysis part of the state
    // has moved on by then.
    for (std::size_t f = 0; f < frames; ++f) records[f] = analyze_rnnoise_audio_frame(ahead, input.data() + f * kFrame);
    std::vector<float> actual(input.size());
    for (std::size_t f = 0; f < frames; ++f) {
        synthesize_rnnoise_audio_frame(ahead, records[f], unit_gains.data() + f * 32, actual.data() + f * kFrame);
    }
    // Exact equality is expected: both orders must do the same arithmetic, with synthesis reading
    // nothing that a later analysis changes.
    EXPECT_EQ(actual, expected);
}

}  // namespace
