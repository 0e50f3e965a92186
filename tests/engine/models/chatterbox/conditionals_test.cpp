/*
 * Checks that one reference clip becomes both sets of conditioning data, the S3Gen prompt (mel
 * frames, tokens, speaker vector) and the T3 prompt (tokens, speaker vector, emotion value), with
 * the right sizes, limits and failures. The suite loads one context, one formula-weight tokenizer
 * and one CAMPPlus encoder, and the fixture's tests build conditionals components over them with
 * their own configs. The tokenizer's session cache is shared too, so graph build counts only mean
 * something as differences. A separate test covers the seed choice.
 */
#include "engine/models/chatterbox/conditionals.h"

#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/execution_context.h"
#include "tests/engine/models/chatterbox/chatterbox_component_models.h"
#include "tests/engine/models/chatterbox/s3_tokenizer_formula_source.h"
#include "tests/engine/modules/speaker/campplus_test_support.h"

namespace {

using engine::runtime::AudioBuffer;
namespace chatterbox = engine::models::chatterbox;
namespace components = engine::models::chatterbox::components;

std::vector<float> tone(std::int64_t count, double rate, double amplitude) {
    std::vector<float> out(static_cast<std::size_t>(count));
    for (std::int64_t n = 0; n < count; ++n) {
        const double t = static_cast<double>(n) / rate;
        out[static_cast<std::size_t>(n)] = static_cast<float>(
            amplitude * (std::sin(2 * M_PI * 220.0 * t) + 0.5 * std::sin(2 * M_PI * 1234.5 * t)));
    }
    return out;
}

class ChatterboxConditionalsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        context_ = std::make_unique<engine::core::ExecutionContext>(engine::core::BackendConfig{
            engine::core::BackendType::cpu, 0, 1, ""});
        tokenizer_ = chatterbox_test::load_formula_tokenizer(*context_);
        const auto checkpoint = engine::modules::testing::make_campplus_checkpoint(
            "chatterbox_conditionals_campplus",
            engine::modules::testing::campplus_options(engine::modules::CampplusBatchNormLayout::separate, 192), 73);
        campplus_ = std::make_unique<components::CAMPPlusEncoderComponent>(
            components::CAMPPlusEncoderComponent::load_from_source(checkpoint->source(), *context_,
                                                                   engine::assets::TensorStorageType::f32));
    }
    static void TearDownTestSuite() {
        // Released in the reverse order of loading, so the tokenizer and the encoder go before the
        // context they were loaded on.
        campplus_.reset();
        tokenizer_.reset();
        context_.reset();
    }

    // Dereferences the static pointers, so it can only be called between suite set-up and
    // tear-down. Components made for different configs still work on one session cache.
    static chatterbox::ChatterboxConditionalsComponent component(const chatterbox::ChatterboxPromptPrepConfig& config) {
        return chatterbox::ChatterboxConditionalsComponent(chatterbox_test::small_voice_encoder(), *tokenizer_,
                                                           *campplus_, config);
    }

    static std::unique_ptr<engine::core::ExecutionContext> context_;
    static std::unique_ptr<chatterbox::S3TokenizerComponent> tokenizer_;
    static std::unique_ptr<components::CAMPPlusEncoderComponent> campplus_;
};

std::unique_ptr<engine::core::ExecutionContext> ChatterboxConditionalsTest::context_;
std::unique_ptr<chatterbox::S3TokenizerComponent> ChatterboxConditionalsTest::tokenizer_;
std::unique_ptr<components::CAMPPlusEncoderComponent> ChatterboxConditionalsTest::campplus_;

TEST_F(ChatterboxConditionalsTest, TwoSecondsAt16kHz) {
    const auto conditionals = component({});
    const chatterbox::ChatterboxConditionalsOutputs out =
        conditionals.prepare({16000, 1, tone(32000, 16000, 0.3)}, 0.7f);
    // ref24 has 48000 samples: 100 prompt-mel frames, uncut.
    EXPECT_EQ(out.s3gen.prompt_feature_frames, 100);
    EXPECT_EQ(out.s3gen.prompt_feature_channels, 80);
    EXPECT_EQ(out.s3gen.prompt_features.size(), 100u * 80u);
    // Only an upper bound is fixed: tokens are cut to half the mel frames, 100 / 2 = 50, but a
    // shorter token run is kept as it is.
    EXPECT_LE(out.s3gen.prompt_token_count, 50);
    EXPECT_EQ(out.s3gen.prompt_tokens.size(), static_cast<std::size_t>(out.s3gen.prompt_token_count));
    EXPECT_EQ(out.s3gen.speaker_embedding_dim, 192);
    EXPECT_EQ(out.t3.speaker_embedding_size, 256);
    EXPECT_EQ(out.t3.speaker_embedding.size(), 256u);
    EXPECT_EQ(out.t3.prompt_speech_token_count, 50);  // 2 s: 200 frames, 50 tokens, under the 150 limit
    EXPECT_EQ(out.t3.emotion_adv, std::vector<float>{0.7f});
    EXPECT_EQ(out.t3.emotion_adv_size, 1);
    // A code packs eight base-3 digits, so the largest is 3^8 - 1 = 6560.
    for (const std::int32_t code : out.t3.prompt_speech_tokens) {
        EXPECT_GE(code, 0);
        EXPECT_LE(code, 6560);
    }
}

TEST_F(ChatterboxConditionalsTest, StereoIsAveragedFirst) {
    const std::vector<float> left = tone(16000, 16000, 0.4);
    std::vector<float> stereo;
    std::vector<float> mono;
    for (float v : left) {
        stereo.push_back(v);
        // The right channel differs from the left, so reading one channel alone would fail.
        // Halving is exact in binary floating point, so the average adds no rounding (0.4 and -0.2
        // give 0.1) and the outputs can be compared for equality.
        stereo.push_back(-0.5f * v);
        mono.push_back((v - 0.5f * v) / 2.0f);
    }
    const auto conditionals = component({});
    const auto from_stereo = conditionals.prepare({16000, 2, stereo}, 0.5f);
    const auto from_mono = conditionals.prepare({16000, 1, mono}, 0.5f);
    EXPECT_EQ(from_stereo.s3gen.prompt_features, from_mono.s3gen.prompt_features);
    EXPECT_EQ(from_stereo.s3gen.prompt_tokens, from_mono.s3gen.prompt_tokens);
    EXPECT_EQ(from_stereo.t3.prompt_speech_tokens, from_mono.t3.prompt_speech_tokens);
}

TEST_F(ChatterboxConditionalsTest, PromptLimitsAndCuts) {
    const AudioBuffer two_seconds{16000, 1, tone(32000, 16000, 0.3)};
    chatterbox::S3TokenizerInferenceSessionCache& cache = tokenizer_->session_cache();
    chatterbox::ChatterboxPromptPrepConfig config;
    component(config).prepare(two_seconds, 0.5f);  // leaves the 200-frame runner of the S3Gen side

    // Prompt off: the T3 side would need a 50-frame runner, and none is built.
    config.t3_speech_cond_prompt_len = 0;
    config.encoder_condition_samples = 8000;
    std::int64_t builds = cache.graph_builds();
    const auto off = component(config).prepare(two_seconds, 0.5f);
    EXPECT_EQ(cache.graph_builds(), builds);
    EXPECT_EQ(off.t3.prompt_speech_token_count, 0);
    EXPECT_TRUE(off.t3.prompt_speech_tokens.empty());
    EXPECT_EQ(off.t3_tokenizer_ms, 0.0);

    // 0.5 s for the T3 prompt: 50 frames, 13 tokens, on a runner of its own.
    config.t3_speech_cond_prompt_len = 150;
    builds = cache.graph_builds();
    // 8000 samples at a hop of 160 make 50 frames, and one token covers up to four frames, so 50 /
    // 4 rounds up to 13.
    EXPECT_EQ(component(config).prepare(two_seconds, 0.5f).t3.prompt_speech_token_count, 13);
    // The cache holds one runner at a time, so a single build also proves the order inside
    // prepare: S3Gen encodes first on the kept runner, then T3 replaces it. The other order would
    // need two builds.
    EXPECT_EQ(cache.graph_builds(), builds + 1);  // the S3Gen side reuses its 200-frame runner

    // Zero condition samples means no cut of the audio, while the zero prompt length tried above
    // means no prompt at all.
    config.t3_speech_cond_prompt_len = 10;
    config.encoder_condition_samples = 0;  // the whole reference: 50 tokens, limited to 10
    EXPECT_EQ(component(config).prepare(two_seconds, 0.5f).t3.prompt_speech_token_count, 10);

    config.decoder_condition_samples = 24000;  // 1 s at 24 kHz: 50 mel frames, at most 25 tokens
    const auto cut = component(config).prepare(two_seconds, 0.5f);
    EXPECT_EQ(cut.s3gen.prompt_feature_frames, 50);
    EXPECT_LE(cut.s3gen.prompt_token_count, 25);
    EXPECT_EQ(cut.s3gen.prompt_tokens.size(), static_cast<std::size_t>(cut.s3gen.prompt_token_count));
}

// The filter bank does not fail on a short clip but returns zero frames and zero bins; the error
// comes from the speaker encoder, which refuses that shape, hence the CAMPPlus wording of the
// message.
TEST_F(ChatterboxConditionalsTest, TooShortReferenceFails) {
    const auto conditionals = component({});
    // Well short of one 400-sample frame even after the trip through 24 kHz and back.
    engine::modules::testing::expect_failure([&] { conditionals.prepare({16000, 1, tone(300, 16000, 0.3)}, 0.5f); },
                                             "CAMPPlus feature dimension mismatch");
}

// A nonzero seed passes through unchanged, which keeps runs repeatable. Zero asks for a drawn
// seed, so two calls with zero are expected to differ.
TEST(ChatterboxSeedTest, NonZeroKeptZeroDrawn) {
    EXPECT_EQ(components::choose_seed(7), 7u);
    EXPECT_NE(components::choose_seed(0), components::choose_seed(0));
}

}  // namespace
