/*
 * Tests how reference audio becomes model input: it is mixed to mono and resampled, then turned
 * into a prompt mel at 24 kHz or a speaker filterbank at 16 kHz. Synthetic signals are rebuilt
 * here sample by sample and their features compared with stored fixture values, so the generator
 * must keep to the script that made the fixture. Further tests pin frame counts at their
 * boundaries, the errors for unusable input, and the audio hash, which must depend on content down
 * to the bits.
 */
#include "engine/models/cosyvoice3/cosyvoice3_reference_audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/io/json.h"

#include "tests/engine/models/cosyvoice3/cosyvoice3_test_support.h"

namespace engine::models::cosyvoice3 {
namespace {

using testing::failure_of;

using io::json::Value;

// The fixture script's hash noise in [-0.5, 0.5).
double noise(std::int64_t i) {
    // Needs double precision: near 43758 a float moves in steps of 1/256, which would spoil the
    // fraction that is the result. Subtracting the floor also works for negative products: -2.25
    // gives 0.75, then 0.25. Index 0 gives -0.5.
    const double x = std::sin(static_cast<double>(i) * 12.9898) * 43758.5453;
    return x - std::floor(x) - 0.5;
}

// The fixture script's 1.3 s signal: two tones, a chirp and noise; the second channel differs.
runtime::AudioBuffer reference_signal(std::int32_t rate, std::int32_t channels) {
    // Counts frames, not samples: 16000 Hz gives 20800 frames, which is 41600 interleaved values
    // in stereo. Rounding keeps the count right should the product fall just below a whole number.
    const auto n = static_cast<std::int64_t>(std::llround(1.3 * rate));
    runtime::AudioBuffer audio{rate, channels, {}};
    const double pi = std::numbers::pi;
    for (std::int64_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        // The third term is the chirp. Its phase grows with 100t + 1500t², so its frequency is 100
        // + 3000t: from 100 Hz at the start to 4000 Hz at 1.3 s. The sum stays in double until it
        // is stored, as an earlier cast would shift the samples.
        const double left = 0.3 * std::sin(2 * pi * 220.0 * t) + 0.2 * std::sin(2 * pi * 1234.5 * t + 0.3) +
                            0.05 * std::sin(2 * pi * (100.0 + 1500.0 * t) * t) + 0.1 * noise(i);
        audio.samples.push_back(static_cast<float>(left));
        if (channels == 2) audio.samples.push_back(static_cast<float>(0.5 * left + 0.1 * std::sin(2 * pi * 440.0 * t)));
    }
    return audio;
}

// The fixture keeps one value in every `stride`, beginning with the first, so its length is the
// actual size divided by the stride, rounded up: 10 values at stride 4 leave indices 0, 4 and 8.
// `stride` must be positive. A failed assertion leaves only this helper, and the calling test goes
// on.
void expect_strided(const std::vector<float>& actual, const Value& expected, std::int64_t stride, const std::string& what) {
    const Value::Array& values = expected.as_array();
    ASSERT_EQ(values.size(), (actual.size() + static_cast<std::size_t>(stride) - 1) / static_cast<std::size_t>(stride))
        << what;
    // Log values: 1e-4 absolute, relative beyond magnitude 1 (near-empty bands sit at float32 rounding).
    for (std::size_t i = 0; i < values.size(); ++i) {
        const float expected_value = values[i].as_f32();
        ASSERT_NEAR(actual[i * static_cast<std::size_t>(stride)], expected_value,
                    1e-4f * std::max(1.0f, std::fabs(expected_value)))
            << what << " value " << i;
    }
}

TEST(CosyVoice3ReferenceAudioTest, FeaturesMatchTorchaudio) {
    const Value fixture = testing::fixture_json("reference_audio_features.json");
    const std::int64_t stride = fixture.require("stride").as_i64();
    for (const Value& entry : fixture.require("cases").as_array()) {
        const auto rate = static_cast<std::int32_t>(entry.require("rate").as_i64());
        const auto channels = static_cast<std::int32_t>(entry.require("channels").as_i64());
        const std::string what = std::to_string(rate) + " Hz, " + std::to_string(channels) + " channels";
        const runtime::AudioBuffer audio = reference_signal(rate, channels);

        // Each feature resamples from the original recording; taking the 16 kHz signal from the 24
        // kHz one would filter it twice and move the values.
        const CosyVoice3PromptMel mel = cosyvoice3_prompt_mel(cosyvoice3_mono_resampled(audio, 24000));
        EXPECT_EQ(mel.frames, entry.require("mel_frames").as_i64()) << what;
        expect_strided(mel.values, entry.require("mel"), stride, what + " mel");

        const CosyVoice3SpeakerFbank fbank = cosyvoice3_speaker_fbank(cosyvoice3_mono_resampled(audio, 16000));
        EXPECT_EQ(fbank.frames, entry.require("fbank_frames").as_i64()) << what;
        expect_strided(fbank.values, entry.require("fbank"), stride, what + " fbank");
    }

    // Two samples are mirrored back and forth into one frame.
    const CosyVoice3PromptMel two = cosyvoice3_prompt_mel({0.25f, -0.5f});
    EXPECT_EQ(two.frames, 1);
    expect_strided(two.values, fixture.require("two_sample_mel"), 1, "two samples");
}

TEST(CosyVoice3ReferenceAudioTest, MonoResamplingSkipsEqualRates) {
    runtime::AudioBuffer stereo{16000, 2, {1.0f, 0.0f, -1.0f, -0.5f, 0.25f, 0.75f}};
    // Each output is the mean of one interleaved pair: (1, 0) gives 0.5, (-1, -0.5) gives -0.75
    // and (0.25, 0.75) gives 0.5. These are exact in binary, so equality holds as long as no
    // resampling filter touches them.
    EXPECT_EQ(cosyvoice3_mono_resampled(stereo, 16000), (std::vector<float>{0.5f, -0.75f, 0.5f}));
    EXPECT_EQ(cosyvoice3_mono_resampled(stereo, 24000).size(), 5u);  // ceil(3 × 24000 / 16000)
    // A zero rate, zero channels and an empty sample list are each refused, with the same message.
    for (const runtime::AudioBuffer& bad : {runtime::AudioBuffer{0, 1, {1.0f}}, runtime::AudioBuffer{16000, 0, {1.0f}},
                                            runtime::AudioBuffer{16000, 1, {}}}) {
        EXPECT_EQ(failure_of([&] { cosyvoice3_mono_resampled(bad, 16000); }),
                  "CosyVoice3 requires non-empty reference audio");
    }
}

TEST(CosyVoice3ReferenceAudioTest, FrameCountsAndShortInputs) {
    struct Case {
        std::size_t samples;
        std::int64_t frames;
    };
    // max(1, n / 480) for n >= 2
    for (const Case& c : std::vector<Case>{{2, 1}, {479, 1}, {960, 2}, {1439, 2}, {4800, 10}}) {
        EXPECT_EQ(cosyvoice3_prompt_mel(std::vector<float>(c.samples, 0.1f)).frames, c.frames) << c.samples;
    }
    EXPECT_EQ(failure_of([] { cosyvoice3_prompt_mel({0.5f}); }),
              "CosyVoice3 reference audio is too short for prompt mel");

    // 1 + (n − 400) / 160 frames from 400 samples on.
    EXPECT_EQ(cosyvoice3_speaker_fbank(std::vector<float>(400, 0.1f)).frames, 1);
    // 719 is the last length with two frames: (719 - 400) / 160 rounds down to 1, and one more
    // sample would make it 2, hence three frames.
    EXPECT_EQ(cosyvoice3_speaker_fbank(std::vector<float>(719, 0.1f)).frames, 2);
    EXPECT_EQ(failure_of([] { cosyvoice3_speaker_fbank(std::vector<float>(399, 0.1f)); }),
              "CosyVoice3 reference audio is too short for CAMPPlus");
}

TEST(CosyVoice3ReferenceAudioTest, HashKeysFormatAndBits) {
    // Worked values of the key's formula.
    EXPECT_EQ(cosyvoice3_audio_hash({16000, 1, {1.0f, -0.5f}}), 0x2dc3c209781916eeULL);
    // The hash does not validate its input: a negative rate and an empty recording still have a
    // defined key.
    EXPECT_EQ(cosyvoice3_audio_hash({-1, 2, {}}), 0x4e190bb0c08b7526ULL);

    const runtime::AudioBuffer base{16000, 1, {0.0f, 0.5f}};
    const std::uint64_t key = cosyvoice3_audio_hash(base);
    EXPECT_EQ(cosyvoice3_audio_hash(runtime::AudioBuffer(base)), key);
    // Each variant changes one thing from `base`: the rate, the channel count, the sign of a zero,
    // or a trailing zero sample. Since -0.0f == 0.0f, the third differs only if the key is built
    // from bits and not from compared values.
    for (const runtime::AudioBuffer& other : {runtime::AudioBuffer{24000, 1, {0.0f, 0.5f}},
                                              runtime::AudioBuffer{16000, 2, {0.0f, 0.5f}},
                                              runtime::AudioBuffer{16000, 1, {-0.0f, 0.5f}},
                                              runtime::AudioBuffer{16000, 1, {0.0f, 0.5f, 0.0f}}}) {
        EXPECT_NE(cosyvoice3_audio_hash(other), key);
    }
}

}  // namespace
}  // namespace engine::models::cosyvoice3
