/*
 * Runs one shared vocoder over generated mels and checks the waveform's format, its dependence on
 * the seed and its refusal of badly shaped input. The execution context and the vocoder are
 * function-local statics, built on first use and then reused by every test here, so a test must
 * not rely on a freshly built vocoder.
 */
#include "engine/models/cosyvoice3/cosyvoice3_hift_runtime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "tests/engine/models/cosyvoice3/cosyvoice3_test_support.h"
#include "tests/support/model_writers/cosyvoice3_synthetic_assets.h"

// The vocoder over the synthetic package's HiFT weights (the family's geometry).

namespace engine::models::cosyvoice3 {
namespace {

using testing::failure_of;

core::ExecutionContext& execution() {
    static core::ExecutionContext context({core::BackendType::cpu, 0, 2, ""});
    return context;
}

CosyVoice3HiftRuntime& vocoder() {
    // Evaluating execution() here finishes the context before the vocoder, so at exit the vocoder
    // is destroyed first.
    static CosyVoice3HiftRuntime instance(model_writers::cosyvoice3_flow_assets({}), execution(),
                                          assets::TensorStorageType::f32);
    return instance;
}

// Frame-major mel of a few frames, log-mel-like values.
std::vector<float> mel_of(std::int64_t frames) {
    std::vector<float> mel(static_cast<std::size_t>(80 * frames));
    // The values swing between -6.5 and -1.5.
    for (std::size_t i = 0; i < mel.size(); ++i) mel[i] = -4.0f + 2.5f * std::sin(0.05f * static_cast<float>(i));
    return mel;
}

TEST(CosyVoice3HiftRuntimeTest, MonoAt24kHzWith480SamplesPerFrame) {
    for (const std::int64_t frames : {1, 7}) {
        const runtime::AudioBuffer audio = vocoder().synthesize(mel_of(frames), frames, 3);
        EXPECT_EQ(audio.sample_rate, 24000);
        EXPECT_EQ(audio.channels, 1);
        // The size is asserted exactly: 7 frames must give 3360 samples, which is 0.14 s.
        ASSERT_EQ(audio.samples.size(), static_cast<std::size_t>(480 * frames));
        for (const float v : audio.samples) {
            ASSERT_TRUE(std::isfinite(v));
            ASSERT_LE(std::abs(v), 0.99f);
        }
    }
}

TEST(CosyVoice3HiftRuntimeTest, TheSeedKeysTheSourceNoise) {
    const std::vector<float> mel = mel_of(6);
    const runtime::AudioBuffer first = vocoder().synthesize(mel, 6, 11);
    EXPECT_EQ(vocoder().synthesize(mel, 6, 11).samples, first.samples);
    EXPECT_NE(vocoder().synthesize(mel, 6, 12).samples, first.samples);
    // Rebuilt graphs give the same waveform.
    vocoder().release_graphs();
    EXPECT_EQ(vocoder().synthesize(mel, 6, 11).samples, first.samples);
}

TEST(CosyVoice3HiftRuntimeTest, RefusesMelOfAnotherShape) {
    // The empty mel with 0 frames satisfies size == 80 * frames, so the frame count needs its own
    // check. 79 and 81 values sit on either side of one frame, and 160 values would fit 2 frames
    // but not -2.
    const struct {
        std::vector<float> mel;
        std::int64_t frames;
    } cases[] = {{{}, 0},
                 {std::vector<float>(80), 0},
                 {std::vector<float>(81), 1},
                 {std::vector<float>(79), 1},
                 {std::vector<float>(160), -2}};
    for (const auto& c : cases) {
        EXPECT_EQ(failure_of([&] { vocoder().synthesize(c.mel, c.frames, 1); }), "CosyVoice3 HiFT mel shape mismatch")
            << c.mel.size() << " values, " << c.frames << " frames";
    }
    EXPECT_EQ(failure_of([] { CosyVoice3HiftRuntime(nullptr, execution(), assets::TensorStorageType::f32); }),
              "CosyVoice3 HiFT runtime requires assets");
}

}  // namespace
}  // namespace engine::models::cosyvoice3
