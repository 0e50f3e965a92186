/*
 * Checks what the voice conversion component can do without a model: validating a source and its
 * settings, turning a buffer into mono at a wanted rate, and loading a WAV file the same way.
 * Failures are compared by their whole message, which pins both the wording and the order of the
 * checks. The audio tests rely on rates and lengths whose results can be worked out by hand.
 */
#include "engine/models/chatterbox/vc_component.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/error_of.h"

namespace {

namespace chatterbox = engine::models::chatterbox;
using chatterbox::ChatterboxVCComponent;
using chatterbox::ChatterboxVoiceConversionConfig;
using engine::runtime::AudioBuffer;
using test_support::error_of;

const std::filesystem::path kFixtures = std::filesystem::path(QUILLMARSH_FIXTURES_DIR) / "chatterbox";

// A 48 kHz stereo signal whose two channels differ, so the mixdown is visible.
AudioBuffer stereo_48k(std::size_t frames) {
    // Samples are interleaved, so frame n sits at 2n and 2n + 1, and 4800 frames make 9600
    // samples.
    AudioBuffer audio{48000, 2, {}};
    for (std::size_t n = 0; n < frames; ++n) {
        const double t = static_cast<double>(n) / 48000.0;
        audio.samples.push_back(static_cast<float>(0.4 * std::sin(2 * M_PI * 300.0 * t)));
        audio.samples.push_back(static_cast<float>(0.1 * std::sin(2 * M_PI * 1100.0 * t) + 0.05));
    }
    return audio;
}

TEST(ChatterboxVcValidation, MessagesInOrder) {
    const ChatterboxVoiceConversionConfig good;
    ChatterboxVoiceConversionConfig no_steps;
    no_steps.num_inference_steps = 0;
    ChatterboxVoiceConversionConfig negative_rate;
    // The setting is called flow_guidance_scale here, but the error message calls it
    // s3gen_cfg_rate.
    negative_rate.flow_guidance_scale = -0.1f;
    ChatterboxVoiceConversionConfig nan_rate;
    // Comparisons such as NaN < 0 are false, so a plain test for a negative rate would let NaN
    // through. The table expects it to be refused like a negative one.
    nan_rate.flow_guidance_scale = std::numeric_limits<float>::quiet_NaN();
    ChatterboxVoiceConversionConfig zero_rate;
    zero_rate.flow_guidance_scale = 0.0f;

    const AudioBuffer fine{16000, 1, std::vector<float>(160, 0.1f)};
    const AudioBuffer empty{16000, 1, {}};
    struct Case {
        AudioBuffer source;
        ChatterboxVoiceConversionConfig config;
        std::string expected;
    };
    // Rows that break several rules fix the order within the audio checks too: {0, 0, {}} reports
    // the sample rate, and {16000, 0, {}} the channel count before the missing samples. The
    // channel count has to come before the divisibility check, which would otherwise divide by
    // zero.
    const Case cases[] = {
        {fine, good, "<no error>"},
        {fine, zero_rate, "<no error>"},
        // The configuration is checked before the audio is looked at.
        {empty, no_steps, "Chatterbox VC num_inference_steps must be positive"},
        {empty, negative_rate, "Chatterbox VC s3gen_cfg_rate must be non-negative"},
        {fine, nan_rate, "Chatterbox VC s3gen_cfg_rate must be non-negative"},
        {{0, 0, {}}, good, "Chatterbox VC source audio sample rate must be positive"},
        {{16000, 0, {}}, good, "Chatterbox VC source audio channel count must be positive"},
        {empty, good, "Chatterbox VC source audio must not be empty"},
        {{48000, 2, {0.1f, 0.2f, 0.3f}}, good, "Chatterbox VC source audio samples must be divisible by channels"},
    };
    for (const Case& c : cases) {
        // error_of gives "<no error>" when nothing is thrown, so good and bad input share one
        // comparison.
        EXPECT_EQ(error_of([&] { ChatterboxVCComponent::validate(c.source, c.config); }), c.expected);
    }
    // Normalising a buffer directly applies the same rules, with "input" in place of "source" in
    // the message.
    EXPECT_EQ(error_of([] {
                  chatterbox::normalize_chatterbox_vc_audio_mono({-1, 1, {0.5f}}, 16000);
              }),
              "Chatterbox VC input audio sample rate must be positive");
    EXPECT_EQ(error_of([] {
                  chatterbox::normalize_chatterbox_vc_audio_mono({16000, 3, {0.5f}}, 16000);
              }),
              "Chatterbox VC input audio samples must be divisible by channels");
}

TEST(ChatterboxVcAudio, StereoIsMixedThenResampledLinearly) {
    const AudioBuffer stereo = stereo_48k(4800);
    const AudioBuffer mono = chatterbox::normalize_chatterbox_vc_audio_mono(stereo, 16000);
    EXPECT_EQ(mono.sample_rate, 16000);
    EXPECT_EQ(mono.channels, 1);
    // 4800 frames at 48 kHz last 0.1 s, which is 1600 samples at 16 kHz.
    ASSERT_EQ(mono.samples.size(), 1600u);
    // 48 kHz to 16 kHz: output sample i sits exactly on input frame 3i, the mean of its channels.
    for (std::size_t i = 0; i < mono.samples.size(); ++i) {
        // Output i = 2 falls on input frame 6, whose two channels are samples 12 and 13.
        const float mean = (stereo.samples[6 * i] + stereo.samples[6 * i + 1]) / 2.0f;
        ASSERT_FLOAT_EQ(mono.samples[i], mean) << i;
    }
}

const engine::audio::WavDurationLimit kRecordingLimit{30, "the recording"};

TEST(ChatterboxVcAudio, LoadsFixtureRecordingsAsMono) {
    const AudioBuffer from_stereo =
        chatterbox::load_chatterbox_vc_audio_mono(kFixtures / "reference_voice_48k_stereo.wav", 16000, kRecordingLimit);
    EXPECT_EQ(from_stereo.sample_rate, 16000);
    EXPECT_EQ(from_stereo.channels, 1);
    EXPECT_EQ(from_stereo.samples.size(), 24000u);  // 1.5 s
    const AudioBuffer to_24k =
        chatterbox::load_chatterbox_vc_audio_mono(kFixtures / "reference_voice_16k_mono.wav", 24000, kRecordingLimit);
    EXPECT_EQ(to_24k.sample_rate, 24000);
    EXPECT_EQ(to_24k.channels, 1);
    // 1.5 s at 24 kHz: upsampling turns 24000 samples into 36000.
    EXPECT_EQ(to_24k.samples.size(), 36000u);
    // The size checks alone would also accept a buffer of zeros. Summed in double so that many
    // small squares are not lost to rounding.
    double energy = 0.0;
    for (float v : to_24k.samples) energy += static_cast<double>(v) * v;
    EXPECT_GT(energy, 1.0);  // speech, not silence

    // Kept as one string because the message repeats the path exactly as it was passed.
    const std::string missing = (kFixtures / "no_such_voice.wav").string();
    EXPECT_EQ(error_of([&] { chatterbox::load_chatterbox_vc_audio_mono(missing, 16000, kRecordingLimit); }),
              "could not open WAV input: " + missing);
}

}  // namespace
