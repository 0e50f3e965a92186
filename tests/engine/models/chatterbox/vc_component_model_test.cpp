/*
 * Runs voice conversion from recording to waveform and checks the result against the same stages
 * called by hand. The suite builds the models, the component and two recordings once, and all four
 * tests share them, so a test must not change the recordings or replace the models. One test
 * follows a full conversion, two prepare a target in two equivalent ways and compare the results
 * value for value, and the last feeds bad input and watches the tokenizer's graph count to see
 * that nothing was built.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "engine/audio/channel_layout.h"
#include "engine/audio/wav_reader.h"
#include "engine/models/chatterbox/vc_component.h"
#include "tests/engine/models/chatterbox/chatterbox_component_models.h"
#include "tests/support/error_of.h"
#include "tests/support/log_key_counter.h"
#include "tests/support/nan_filled_backend_buffers.h"

// Voice conversion end to end on generated models (the small S3Gen, a generated CAM++, the full-size formula S3
// tokenizer) with the committed espeak-ng recordings.
// Every back-end buffer starts out as NaN bytes, so no stage may read memory it never wrote.

namespace {

namespace chatterbox = engine::models::chatterbox;
using chatterbox::ChatterboxVCComponent;
using chatterbox::ChatterboxVoiceConversionConfig;
using chatterbox::ChatterboxVoiceConversionOutputs;
using chatterbox::EmbedReferenceOutputs;
using engine::runtime::AudioBuffer;

const std::filesystem::path kFixtures = std::filesystem::path(QUILLMARSH_FIXTURES_DIR) / "chatterbox";

// The WAV file's samples as they are (16-bit PCM scaled to [-1, 1)), interleaved.
AudioBuffer read_as_is(const std::filesystem::path& path) {
    // Neither mixed nor resampled here: rate and channel count pass through, so the component
    // itself has to do both.
    const engine::audio::WavData wav = engine::audio::read_wav_f32(path);
    return {wav.sample_rate, wav.channels, wav.samples};
}

class ChatterboxVcComponentModelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        models_ = std::make_unique<chatterbox_test::ChatterboxComponentModels>();
        // The component gets a reference to the tokenizer that models_ holds, so the models have
        // to be built first.
        vc_ = std::make_unique<ChatterboxVCComponent>(*models_->s3_tokenizer, models_->campplus, models_->make_s3gen(),
                                                      chatterbox::ChatterboxPromptPrepConfig{}, false);
        stereo_48k_ = read_as_is(kFixtures / "reference_voice_48k_stereo.wav");
        mono_16k_ = read_as_is(kFixtures / "reference_voice_16k_mono.wav");
    }
    static void TearDownTestSuite() {
        // Reverse order of the setup: the component goes while the tokenizer it was built with
        // still exists.
        vc_.reset();
        models_.reset();
    }

    // Two steps give a coarse result, which is enough here: the conversion test checks token
    // counts, length, finiteness and the silent start, not exact sample values. Fields not set
    // here keep their defaults.
    static ChatterboxVoiceConversionConfig config(float cfg_rate = 0.7f) {
        ChatterboxVoiceConversionConfig c;
        c.flow_guidance_scale = cfg_rate;
        c.num_inference_steps = 2;
        c.seed = 77;
        return c;
    }

    // Held by pointer so that the suite teardown can destroy them in a chosen order, rather than
    // leaving it to the end of the program.
    static std::unique_ptr<chatterbox_test::ChatterboxComponentModels> models_;
    static std::unique_ptr<ChatterboxVCComponent> vc_;
    static AudioBuffer stereo_48k_;
    static AudioBuffer mono_16k_;
};

// Static members that are not inline need one definition outside the class.
std::unique_ptr<chatterbox_test::ChatterboxComponentModels> ChatterboxVcComponentModelTest::models_;
std::unique_ptr<ChatterboxVCComponent> ChatterboxVcComponentModelTest::vc_;
AudioBuffer ChatterboxVcComponentModelTest::stereo_48k_;
AudioBuffer ChatterboxVcComponentModelTest::mono_16k_;

TEST_F(ChatterboxVcComponentModelTest, StereoSourceIsMixedAndResampledBeforeTokenising) {
    // A mono or 16 kHz recording would make the rest pass without any mixing or resampling, so the
    // test stops here if the fixture changes.
    ASSERT_EQ(stereo_48k_.sample_rate, 48000);
    ASSERT_EQ(stereo_48k_.channels, 2);
    // Has to exist before convert runs in order to see its log lines. Keys are then addressed by
    // their position in this list, so index 5 below is the source token count; a reordered list
    // needs new indices.
    const test_support::LogKeyCounter log({"chatterbox.vc.target_ref_ms", "chatterbox.vc.source_tokenizer_ms",
                                           "chatterbox.vc.s3gen.total_ms", "chatterbox.vc.s3gen.token2mel.total_ms",
                                           "chatterbox.vc.s3gen.vocoder_ms", "chatterbox.vc.source_speech_tokens"});
    const ChatterboxVoiceConversionOutputs out = vc_->convert(stereo_48k_, mono_16k_, config(0.0f));  // rate 0 is fine
    for (std::size_t key = 0; key < 6; ++key) EXPECT_EQ(log.count(key), 1) << key;
    EXPECT_EQ(log.last_value(5), "38");
    // The expected tokens come from the same tokenizer, fed with the recording already mixed and
    // resampled to 16 kHz, so the codes can be compared exactly.
    const AudioBuffer mixed = chatterbox::normalize_chatterbox_vc_audio_mono(stereo_48k_, 16000);
    const engine::models::chatterbox::S3TokenCodes expected = models_->s3_tokenizer->tokenize(mixed);
    EXPECT_EQ(out.source_tokens, expected.codes);
    EXPECT_EQ(out.num_source_tokens, expected.count);
    EXPECT_EQ(out.num_source_tokens, 38);  // 1.5 s: 150 frames of 10 ms, one token per 4, rounded up

    // The count is stored apart from the waveform and has to agree with its size. For the bound
    // below, 38 tokens x 960 is 36480 samples, so 36000 to 36960 pass.
    EXPECT_EQ(out.num_samples, static_cast<std::int64_t>(out.waveform.size()));
    // 480 samples per mel frame, two frames per token, less the odd frame of the prompt mel.
    EXPECT_LE(std::abs(out.num_samples - out.num_source_tokens * 960), 480);
    // The 480 zeros match the silent part that apply_s3_trim_fade leaves at 24 kHz. Its gain is
    // back at 1 by sample 959, which is why the search for sound below starts at 960.
    for (std::size_t i = 0; i < 480; ++i) ASSERT_EQ(out.waveform[i], 0.0f) << i;
    // A stage that read unwritten NaN memory would most likely carry it into the waveform, where
    // this finds it.
    EXPECT_TRUE(std::all_of(out.waveform.begin(), out.waveform.end(), [](float v) { return std::isfinite(v); }));
    EXPECT_TRUE(std::any_of(out.waveform.begin() + 960, out.waveform.end(), [](float v) { return v != 0.0f; }));
    EXPECT_GT(out.target_ref_ms, 0.0);
    EXPECT_GT(out.source_tokenizer_ms, 0.0);
    EXPECT_GT(out.token2mel_ms, 0.0);
    EXPECT_GT(out.vocoder_ms, 0.0);
}

TEST_F(ChatterboxVcComponentModelTest, LongTargetIsCutToTenSecondsAt24kHz) {
    // 30 s of the 16 kHz recording repeated: 1500 prompt-mel frames uncut, 500 after the cut.
    AudioBuffer long_target{16000, 1, {}};
    // Appends whole recordings until 480000 samples are reached; the resize then drops what goes
    // beyond. The recording must not be empty, or the loop would never end.
    while (long_target.samples.size() < 30u * 16000u) {
        long_target.samples.insert(long_target.samples.end(), mono_16k_.samples.begin(), mono_16k_.samples.end());
    }
    long_target.samples.resize(30u * 16000u);
    const EmbedReferenceOutputs cut = vc_->prepare_target(long_target);
    // 10 s at 24 kHz is 240000 samples, and at 480 samples per frame that makes 500.
    EXPECT_EQ(cut.prompt_feature_frames, 500);
    EXPECT_EQ(cut.prompt_feature_mels, 80);
    EXPECT_EQ(cut.speaker_embedding_size, 192);

    // The same as a caller who cuts the 24 kHz signal to 240000 samples first.
    AudioBuffer first_ten{24000, 1, chatterbox::normalize_chatterbox_vc_audio_mono(long_target, 24000).samples};
    // Cut after resampling, not before, so the samples next to the cut are computed from the same
    // neighbours as in the uncut signal. At 24 kHz and exactly 240000 samples, there is nothing
    // left to resample or cut.
    first_ten.samples.resize(240000);
    const EmbedReferenceOutputs precut = vc_->prepare_target(first_ten);
    EXPECT_EQ(cut.prompt_features, precut.prompt_features);
    EXPECT_EQ(cut.prompt_tokens, precut.prompt_tokens);
}

TEST_F(ChatterboxVcComponentModelTest, StereoTargetIsMixedFirst) {
    const EmbedReferenceOutputs from_stereo = vc_->prepare_target(stereo_48k_);
    // The average has to be accumulated in float: another way of summing can round differently,
    // and the comparisons below allow no difference at all.
    const AudioBuffer mixed{48000, 1,
                            engine::audio::mixdown_interleaved_to_mono_average(
                                stereo_48k_.samples, 2, engine::audio::MonoMixAccumulation::float_sum)};
    const EmbedReferenceOutputs from_mono = vc_->prepare_target(mixed);
    EXPECT_EQ(from_stereo.prompt_features, from_mono.prompt_features);
    EXPECT_EQ(from_stereo.prompt_tokens, from_mono.prompt_tokens);
    EXPECT_EQ(from_stereo.speaker_embedding, from_mono.speaker_embedding);
}

TEST_F(ChatterboxVcComponentModelTest, ChecksComeBeforeAnyModelWork) {
    ChatterboxVoiceConversionConfig no_steps = config();
    no_steps.num_inference_steps = 0;
    // Read before the failing calls, since earlier tests may already have built graphs; what
    // counts is that the number stays the same.
    const std::int64_t builds = models_->s3_tokenizer->session_cache().graph_builds();
    const AudioBuffer odd{48000, 2, {0.1f, 0.2f, 0.3f}};
    // This call breaks two rules at once, no steps and three samples for two channels. The message
    // about the steps shows that the settings are checked first.
    EXPECT_EQ(test_support::error_of([&] { vc_->convert(odd, mono_16k_, no_steps); }),
              "Chatterbox VC num_inference_steps must be positive");
    EXPECT_EQ(test_support::error_of([&] { vc_->convert(odd, mono_16k_, config()); }),
              "Chatterbox VC source audio samples must be divisible by channels");
    // The same kind of audio check as for a source, but the message names the target.
    EXPECT_EQ(test_support::error_of([&] {
                  vc_->prepare_target({24000, 1, {}});
              }),
              "Chatterbox VC target audio must not be empty");
    EXPECT_EQ(models_->s3_tokenizer->session_cache().graph_builds(), builds);
}

}  // namespace
