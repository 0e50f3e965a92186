/*
 * Checks the S3 tokenizer from audio to codes: log mel, the encoder's eight-value projection per
 * token, and the quantizer that packs each row into one code. One full-size tokenizer serves the
 * whole suite, so its tests also share the session cache, which keeps the runner for the last clip
 * length; build counts are therefore compared with a value read in the same test. Further cases
 * cover concurrent use, refused calls and the joint reference embedding with CAMPPlus. The
 * quantizer and alignment cases at the end need no model.
 */
#include "engine/models/chatterbox/s3_tokenizer.h"

#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/models/chatterbox/chatterbox_test_audio.h"
#include "engine/core/execution_context.h"
#include "engine/io/json.h"
#include "tests/engine/models/chatterbox/s3_tokenizer_formula_source.h"
#include "tests/engine/modules/speaker/campplus_test_support.h"

namespace {

using engine::modules::testing::expect_failure;
using engine::runtime::AudioBuffer;
namespace chatterbox = engine::models::chatterbox;
namespace components = engine::models::chatterbox::components;

using chatterbox_test::fixture_signal;

// One full-size load (a few seconds, about 0.6 GB) shared by the suite.
class ChatterboxS3TokenizerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        context_ = std::make_unique<engine::core::ExecutionContext>(engine::core::BackendConfig{
            engine::core::BackendType::cpu, 0, 1, ""});
        tokenizer_ = chatterbox_test::load_formula_tokenizer(*context_);
    }
    static void TearDownTestSuite() {
        tokenizer_.reset();
        context_.reset();
    }

    static std::unique_ptr<engine::core::ExecutionContext> context_;
    static std::unique_ptr<chatterbox::S3TokenizerComponent> tokenizer_;
};

std::unique_ptr<engine::core::ExecutionContext> ChatterboxS3TokenizerTest::context_;
std::unique_ptr<chatterbox::S3TokenizerComponent> ChatterboxS3TokenizerTest::tokenizer_;

TEST_F(ChatterboxS3TokenizerTest, OneSecondMatchesTheTorchEncoder) {
    const auto fixture = engine::io::json::parse_file(std::string(QUILLMARSH_FIXTURES_DIR) +
                                                      "/chatterbox/s3_tokenizer_1s.json");
    // 16000 samples at a hop of 160 give 100 frames; the encoder yields one row per four frames,
    // hence 25 rows of 8 values.
    const AudioBuffer audio{16000, 1, fixture_signal(16000, 16000)};
    const components::S3TokenizerLogMel mel = components::compute_s3tokenizer_log_mel(audio);
    ASSERT_EQ(mel.frames, 100);
    ASSERT_EQ(mel.frames, fixture.find("mel_frames")->as_i64());

    // The projections are compared before the codes because a code hides small errors: it changes
    // only when a value crosses a rounding border, and then by a whole digit step.
    const std::vector<float> rows = tokenizer_->session_cache().run_projection(*tokenizer_->weights(), mel.values,
                                                                              mel.frames, tokenizer_->backend());
    const auto& expected_rows = fixture.find("projections")->as_array();
    ASSERT_EQ(rows.size(), expected_rows.size());
    ASSERT_EQ(rows.size(), 25u * 8u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const double want = expected_rows[i].as_number();
        // The tolerance is relative above 1 and fixed below: 5.0 allows 0.005, 0.2 allows 0.001.
        EXPECT_NEAR(rows[i], want, 1e-3 * std::max(1.0, std::fabs(want))) << "value " << i;
    }

    const chatterbox::S3TokenCodes codes = tokenizer_->tokenize(audio);
    ASSERT_EQ(codes.count, 25);
    const auto& expected_codes = fixture.find("codes")->as_array();
    ASSERT_EQ(codes.codes.size(), expected_codes.size());
    for (std::size_t i = 0; i < expected_codes.size(); ++i) {
        EXPECT_EQ(codes.codes[i], expected_codes[i].as_i64()) << "token " << i;
    }
}

TEST_F(ChatterboxS3TokenizerTest, LimitKeepsTheFirstFourFramesPerToken) {
    // 10 s: 1000 frames; a limit of 150 keeps 600 frames, which encode to 150 tokens.
    const AudioBuffer ten_seconds{16000, 1, fixture_signal(160000, 16000)};
    EXPECT_EQ(components::compute_s3tokenizer_log_mel(ten_seconds).frames, 1000);
    EXPECT_EQ(tokenizer_->tokenize(ten_seconds, 150).count, 150);
    const AudioBuffer one_second{16000, 1, fixture_signal(16000, 16000)};
    EXPECT_EQ(tokenizer_->tokenize(one_second, 5).count, 5);    // 20 of 100 frames
    EXPECT_EQ(tokenizer_->tokenize(one_second, 25).count, 25);  // the limit equals the natural count
    // Zero means unlimited here, whereas a zero prompt length in the conditionals config means no
    // prompt, so that side cannot simply pass its zero on.
    EXPECT_EQ(tokenizer_->tokenize(one_second, 0).count, 25);   // no limit
}

TEST_F(ChatterboxS3TokenizerTest, SessionCacheRebuildsOnlyForANewLength) {
    chatterbox::S3TokenizerInferenceSessionCache& cache = tokenizer_->session_cache();
    // 4800 and 6400 samples are 30 and 40 frames, so the two clips cannot share a runner.
    const AudioBuffer short_clip{16000, 1, fixture_signal(4800, 16000)};
    const AudioBuffer long_clip{16000, 1, fixture_signal(6400, 16000)};
    // Read before the first call, so the short clip's own build is counted: short and long make 2,
    // then short and long again make 4. This needs a cache that does not already hold the 30-frame
    // runner; the test before ends on 100 frames.
    std::int64_t builds = cache.graph_builds();
    const chatterbox::S3TokenCodes first = tokenizer_->tokenize(short_clip);
    for (int i = 0; i < 2; ++i) {
        tokenizer_->tokenize(long_clip);
        EXPECT_EQ(cache.graph_builds(), builds + 2 + 2 * i);
        // A rebuilt runner recomputes its rotary tables: the same input gives the same codes.
        EXPECT_EQ(tokenizer_->tokenize(short_clip).codes, first.codes);
    }
    // The last call was the short clip, so its runner is in place and three more calls must add no
    // build.
    builds = cache.graph_builds();
    // Repeated computes of one kept graph read the same tables and give the same codes.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(tokenizer_->tokenize(short_clip).codes, first.codes);
    EXPECT_EQ(cache.graph_builds(), builds);
}

TEST_F(ChatterboxS3TokenizerTest, CopiesOnSeveralThreadsGiveTheSequentialCodes) {
    const AudioBuffer short_clip{16000, 1, fixture_signal(4800, 16000)};
    const AudioBuffer long_clip{16000, 1, fixture_signal(6400, 16000)};
    const std::vector<std::int32_t> short_codes = tokenizer_->tokenize(short_clip).codes;
    const std::vector<std::int32_t> long_codes = tokenizer_->tokenize(long_clip).codes;
    // The copy shares the cache, so all four threads meet at one runner. The alternating lengths
    // force rebuilds between them, and a runner swapped while another thread still used it would
    // show up as wrong codes.
    const chatterbox::S3TokenizerComponent copy = *tokenizer_;
    EXPECT_EQ(&copy.session_cache(), &tokenizer_->session_cache());
    // Sized up front: each thread writes its own slot, and the vector never reallocates while they
    // run.
    std::vector<std::vector<std::int32_t>> results(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
        // i is captured by value because the loop changes it while the thread starts.
        threads.emplace_back([&, i] { results[i] = copy.tokenize(i % 2 == 0 ? short_clip : long_clip).codes; });
    }
    for (std::thread& thread : threads) thread.join();
    for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], i % 2 == 0 ? short_codes : long_codes) << i;
}

TEST_F(ChatterboxS3TokenizerTest, RefusedCallsKeepTheRunner) {
    chatterbox::S3TokenizerInferenceSessionCache& cache = tokenizer_->session_cache();
    const AudioBuffer clip{16000, 1, fixture_signal(4800, 16000)};
    tokenizer_->tokenize(clip);
    const std::int64_t builds = cache.graph_builds();
    // Only the thread count differs (8 against the suite's 1); that is enough for the backend to
    // count as another one.
    engine::core::BackendConfig other = tokenizer_->backend();
    other.threads = 8;
    expect_failure([&] {
        components::compute_s3tokenizer_v2_codes(*tokenizer_->weights(), clip, std::nullopt, &cache, other);
    }, "S3 tokenizer backend does not match uploaded weight backend");
    tokenizer_->tokenize(clip);
    EXPECT_EQ(cache.graph_builds(), builds);

    // A build that fails (no frame to encode) leaves the previous runner in place.
    EXPECT_THROW(cache.run_projection(*tokenizer_->weights(), {}, 0, tokenizer_->backend()), std::runtime_error);
    // The same clip must run without a new build, which shows that the failed build did not
    // replace or clear the runner first.
    tokenizer_->tokenize(clip);
    EXPECT_EQ(cache.graph_builds(), builds);
}

TEST_F(ChatterboxS3TokenizerTest, EmbedReferenceChecksRatesAndAlignsTokens) {
    const auto checkpoint = engine::modules::testing::make_campplus_checkpoint(
        "chatterbox_s3_campplus",
        engine::modules::testing::campplus_options(engine::modules::CampplusBatchNormLayout::separate, 192), 72);
    const auto campplus = components::CAMPPlusEncoderComponent::load_from_source(
        checkpoint->source(), *context_, engine::assets::TensorStorageType::f32);
    const AudioBuffer a24{24000, 1, fixture_signal(24000, 24000)};
    const AudioBuffer a16{16000, 1, fixture_signal(16000, 16000)};
    expect_failure([&] { tokenizer_->embed_reference_from_wavs(campplus, a16, a16); },
                   "compute_s3_embed_ref_from_wavs expects 24 kHz audio_24k");
    expect_failure([&] { tokenizer_->embed_reference_from_wavs(campplus, a24, a24); },
                   "compute_s3_embed_ref_from_wavs expects 16 kHz audio_16k");

    const chatterbox::EmbedReferenceOutputs ref = tokenizer_->embed_reference(campplus, a24);
    EXPECT_EQ(ref.prompt_feature_frames, 50);
    EXPECT_EQ(ref.prompt_feature_mels, 80);
    EXPECT_EQ(ref.prompt_features.size(), 50u * 80u);
    EXPECT_EQ(ref.prompt_token_count, 25);  // 25 tokens against 50 / 2: nothing cut
    EXPECT_EQ(ref.prompt_tokens.size(), 25u);
    EXPECT_EQ(ref.speaker_embedding_size, 192);
    // Frame-major: frame 1, mel 0 is the mel-major value at [0][1].
    const components::PromptMel mel = components::compute_s3_prompt_mel(a24);
    EXPECT_EQ(ref.prompt_features[80], mel.values[1]);
}

// Each of the eight values becomes a digit: strongly negative 0, zero 1, strongly positive 2. All
// ones give (3^8 - 1) / 2 = 3280, all twos 6560.
TEST(ChatterboxS3TokenizerQuantizerTest, ExtremesAndZero) {
    struct Case {
        float value;
        std::int32_t code;
    };
    for (const Case c : {Case{0.0f, 3280}, Case{20.0f, 6560}, Case{-20.0f, 0}}) {
        EXPECT_EQ(components::quantize_s3tokenizer_v2(std::vector<float>(8, c.value), 1),
                  std::vector<std::int32_t>{c.code}) << c.value;
    }
    // Digit i weighs 3^i: only h0 positive adds 1 to 3280, only h7 adds 3^7.
    std::vector<float> row(8, 0.0f);
    row[0] = 20.0f;
    EXPECT_EQ(components::quantize_s3tokenizer_v2(row, 1)[0], 3281);
    // Cleared again so that only one digit differs from the all-ones code: 3280 + 2187 = 5467.
    row[0] = 0.0f;
    row[7] = 20.0f;
    EXPECT_EQ(components::quantize_s3tokenizer_v2(row, 1)[0], 3280 + 2187);
}

TEST(ChatterboxS3TokenizerAlignTest, TokensCutToHalfTheMelFrames) {
    struct Case {
        std::int64_t tokens;
        std::int64_t frames;
        std::int64_t kept;
    };
    // The limit is frames / 2 rounded down, so 51 frames keep 25 of 26 tokens. Fewer tokens than
    // that, 49 against 50, are neither cut nor padded, and the code vector and its count must
    // shrink together.
    for (const Case c : {Case{51, 100, 50}, Case{50, 100, 50}, Case{49, 100, 49}, Case{26, 51, 25}}) {
        chatterbox::S3TokenCodes codes{std::vector<std::int32_t>(static_cast<std::size_t>(c.tokens), 7), c.tokens};
        components::align_prompt_tokens(codes, c.frames);
        EXPECT_EQ(codes.count, c.kept);
        EXPECT_EQ(codes.codes.size(), static_cast<std::size_t>(c.kept));
    }
}

}  // namespace
