/*
 * Runs the talker's step runtime on tiny generated models and checks the codes it returns, then
 * checks the logit processors and the argmax on hand-made vectors. Most generation tests share one
 * set of assets, loaded once per suite, but build their own runtime, because a runtime keeps a
 * prefill cache and a cached-step graph between calls. A generation takes its first frame from the
 * prefill and later ones from cached steps, and several tests call generate repeatedly on one
 * runtime to show that what it keeps does not alter the codes. The end-token setting of the model
 * decides whether a run stops early or reaches its frame limit.
 */
#include "engine/models/qwen3_tts/qwen3_talker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/debug/logging.h"
#include "tests/engine/debug/log_capture.h"
#include "tests/engine/models/qwen3_tts/talker_test_support.h"

namespace engine::models::qwen3_tts {
namespace {

using ::testing::HasSubstr;
using testing::make_talker_runtime;
using testing::TalkerRuntimeSettings;
using testing::TempDirectory;
using testing::tiny_talker_model;
using testing::write_and_load;

constexpr float kInf = std::numeric_limits<float>::infinity();

// Of the 12 ids, the first three are the role and 10 to 13 are the text. The last five add no rows
// to the prompt, which is why the cache growth test counts four text rows: 12 - 3 - 5 = 4.
Qwen3TalkerPrefill custom_voice_prefill() {
    Qwen3TalkerPrefill p;
    p.model_type = Qwen3TTSModelType::custom_voice;
    p.input_ids = {1, 2, 3, 10, 11, 12, 13, 4, 5, 6, 7, 8};
    p.speaker = "aria";
    p.language = "english";
    return p;
}

// Both samplers must be off for a greedy run: one flag covers the talker's own choice, the other
// the remaining codebooks of a frame. The seed then has no influence on the codes.
Qwen3TTSGenerationOptions greedy(std::int64_t max_tokens) {
    Qwen3TTSGenerationOptions o;
    o.max_tokens = max_tokens;
    o.do_sample = false;
    o.subtalker_do_sample = false;
    return o;
}

// The statics are set up once per suite, and the derived settings suite runs the same setup again
// for itself. Tests must treat the assets as read-only, since they are shared.
class TalkerGenerationTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        directory_ = new TempDirectory("qwen3_talker");
        model_writers::Qwen3TTSTinyModel model = tiny_talker_model(3);
        // With an end token that is never chosen, the frame count equals the requested limit,
        // which the tests below rely on.
        model.talker.end_token = model_writers::Qwen3TalkerEndToken::never;
        assets_ = new std::shared_ptr<const Qwen3TTSAssets>(write_and_load(directory_->path(), model));
    }
    static void TearDownTestSuite() {
        // The assets go first, so they are let go before the directory they were loaded from.
        delete assets_;
        delete directory_;
    }

    // Each call builds a new runtime with empty caches, so a test that wants to see reuse must
    // hold on to one runtime.
    static std::shared_ptr<Qwen3TalkerStepRuntime> step_runtime(const TalkerRuntimeSettings& s = {},
                                                                std::int64_t generation_capacity = 512) {
        const Qwen3Talker talker((*assets_)->config.talker);
        return talker.create_step_runtime(make_talker_runtime(*assets_, s), 256, generation_capacity);
    }

    static TempDirectory* directory_;
    static std::shared_ptr<const Qwen3TTSAssets>* assets_;
};

TempDirectory* TalkerGenerationTest::directory_ = nullptr;
std::shared_ptr<const Qwen3TTSAssets>* TalkerGenerationTest::assets_ = nullptr;

TEST_F(TalkerGenerationTest, GreedyRunsRepeatAndStopOnlyAtTheFrameLimit) {
    const auto runtime = step_runtime();
    std::vector<std::vector<std::int32_t>> seen;
    // The callback receives one complete frame at a time, in order, and its copies are compared
    // with the returned codes below.
    const Qwen3TalkerCodes first =
        runtime->generate(custom_voice_prefill(), greedy(9), 1.05f, [&](const auto& frame) { seen.push_back(frame); });
    ASSERT_EQ(first.codes.frames, 9);
    EXPECT_EQ(first.codes.codebooks, 3);
    ASSERT_EQ(seen.size(), 9u);
    for (std::size_t f = 0; f < seen.size(); ++f) {
        // Codes are stored frame by frame with three codebooks each, so frame 2 is values 6, 7 and
        // 8.
        EXPECT_EQ(seen[f], std::vector<std::int32_t>(first.codes.values.begin() + 3 * f,
                                                     first.codes.values.begin() + 3 * f + 3));
    }
    for (std::int32_t code : first.codes.values) {
        EXPECT_GE(code, 0);
        EXPECT_LT(code, 64);  // control ids are suppressed, codebook entries only
    }
    // This prefill has no reference codes, so nothing is put in front of the generated frames for
    // the decoder.
    EXPECT_EQ(first.decoder_codes, first.codes);
    // The second run uses the same runtime and an empty callback, so it shows both that a callback
    // is optional and that the first run leaves nothing behind that changes the result.
    const Qwen3TalkerCodes second = runtime->generate(custom_voice_prefill(), greedy(9), 1.05f, {});
    EXPECT_EQ(second.codes, first.codes);
}

TEST_F(TalkerGenerationTest, SamplingFollowsTheSeed) {
    const auto runtime = step_runtime();
    Qwen3TTSGenerationOptions options = greedy(8);
    options.do_sample = options.subtalker_do_sample = true;
    // A temperature above 1 flattens the distribution, which makes it likelier that two seeds part
    // within eight frames.
    options.temperature = options.subtalker_temperature = 1.5f;
    options.seed = 42;
    const Qwen3TalkerCodes a = runtime->generate(custom_voice_prefill(), options, 1.0f, {});
    // Using the same runtime shows that the random state starts again from the seed on each call,
    // and does not carry on from the previous run.
    const Qwen3TalkerCodes b = runtime->generate(custom_voice_prefill(), options, 1.0f, {});
    EXPECT_EQ(a.codes, b.codes);
    options.seed = 43;
    const Qwen3TalkerCodes c = runtime->generate(custom_voice_prefill(), options, 1.0f, {});
    EXPECT_NE(a.codes, c.codes);
}

TEST_F(TalkerGenerationTest, FrameLimitsAreCheckedBeforeAnyWork) {
    const auto runtime = step_runtime({}, 16);
    // With a capacity of 16, the values are zero, one past the capacity, and negative. All three
    // give the same message, and the runtime must still work afterwards, as the one-frame run
    // below shows.
    for (const std::int64_t n : {std::int64_t{0}, std::int64_t{17}, std::int64_t{-1}}) {
        try {
            runtime->generate(custom_voice_prefill(), greedy(n), 1.0f, {});
            FAIL() << n;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Qwen3 talker generation token count exceeds capacity");
        }
    }
    const Qwen3Talker talker((*assets_)->config.talker);
    const auto weights = make_talker_runtime(*assets_);
    EXPECT_THROW(talker.create_step_runtime(weights, 0, 1), std::runtime_error);
    EXPECT_THROW(talker.create_step_runtime(weights, 1, 0), std::runtime_error);
    const Qwen3TalkerCodes one = runtime->generate(custom_voice_prefill(), greedy(1), 1.0f, {});
    EXPECT_EQ(one.codes.frames, 1);
    EXPECT_EQ(runtime->release_cached_step_graph(), 0);  // one frame runs no cached step
    // Frames after the first go through the cached step, so three frames leave a graph behind and
    // the release reports a size above zero.
    runtime->generate(custom_voice_prefill(), greedy(3), 1.0f, {});
    EXPECT_GT(runtime->release_cached_step_graph(), 0);
}

// The first cached-step graph has room for 128 generated frames; frame 129 needs a graph of 256,
// filled from the old one, and generation goes on as if the graph had been large from the start.
TEST_F(TalkerGenerationTest, GrowingTheCacheKeepsTheCodes) {
    const auto grown = step_runtime();
    const Qwen3TalkerCodes codes = grown->generate(custom_voice_prefill(), greedy(256), 1.05f, {});
    ASSERT_EQ(codes.codes.frames, 256);
    // The release returns the row capacity of the graph held at that moment, which is the grown
    // one, so it has to be read after generation.
    const std::int64_t capacity = grown->release_cached_step_graph();
    TalkerRuntimeSettings large;
    // The alignment rounds the first graph up to 1024 rows, more than the 271 that prompt and
    // generation need, so this run never has to grow.
    large.kv_cache_alignment = 1024;
    const auto roomy = step_runtime(large);
    const Qwen3TalkerCodes reference = roomy->generate(custom_voice_prefill(), greedy(256), 1.05f, {});
    EXPECT_EQ(roomy->release_cached_step_graph(), 1024);
    EXPECT_EQ(codes.codes, reference.codes);
    // The prompt's 15 rows (3 role, 6 codec prefix, 4 text, end, final) plus 256 generation rows.
    EXPECT_EQ(capacity, 15 + 256);
}

TEST_F(TalkerGenerationTest, AnEqualPrefillReusesThePromptAndItsKeys) {
    const auto runtime = step_runtime();
    debug::reset_logging();
    debug::testing::LogCapture capture;
    capture.install();
    const auto hit_lines = [&] {
        std::vector<std::string> hits;
        for (const auto& line : capture.lines) {
            const auto at = line.text.find("qwen3_tts.talker.prefill_cache.hit ");
            if (at != std::string::npos) {
                // The searched key is 35 characters long with its trailing space, so this picks
                // the single digit after it: 1 for a hit, 0 for a miss.
                hits.push_back(line.text.substr(at + 35, 1));
            }
        }
        return hits;
    };
    const Qwen3TalkerCodes first = runtime->generate(custom_voice_prefill(), greedy(4), 1.05f, {});
    const Qwen3TalkerCodes second = runtime->generate(custom_voice_prefill(), greedy(4), 1.05f, {});
    Qwen3TalkerPrefill other = custom_voice_prefill();
    // Only the case of one letter differs, yet a miss is expected: the cache compares the language
    // text exactly.
    other.language = "English";
    runtime->generate(other, greedy(4), 1.05f, {});
    debug::reset_logging();
    EXPECT_EQ(hit_lines(), (std::vector<std::string>{"0", "1", "0"}));
    EXPECT_EQ(second.codes, first.codes);
}

struct SettingsCase {
    std::string name;
    TalkerRuntimeSettings settings;
};

TalkerRuntimeSettings with(Qwen3TTSPerfMode mode, bool packed, ggml_type kv) {
    TalkerRuntimeSettings s;
    s.perf_mode = mode;
    s.packed_projections = packed;
    s.kv_cache_type = kv;
    return s;
}

// The fixture already derives from Test, so the parameter comes in through WithParamInterface.
// TestWithParam would bring in a second Test base.
class TalkerSettingsCodesTest : public TalkerGenerationTest, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(TalkerSettingsCodesTest, GreedyCodesMatchTheDefaultSettings) {
    // Only the chosen codes are compared, so small numeric differences between settings pass as
    // long as every argmax stays the same.
    const Qwen3TalkerCodes reference = step_runtime()->generate(custom_voice_prefill(), greedy(6), 1.0f, {});
    const Qwen3TalkerCodes codes =
        step_runtime(GetParam().settings)->generate(custom_voice_prefill(), greedy(6), 1.0f, {});
    EXPECT_EQ(codes.codes, reference.codes);
}

INSTANTIATE_TEST_SUITE_P(Settings, TalkerSettingsCodesTest,
                         ::testing::Values(SettingsCase{"packed", with(Qwen3TTSPerfMode::mixed, true, GGML_TYPE_F32)},
                                           SettingsCase{"eager", with(Qwen3TTSPerfMode::eager, false, GGML_TYPE_F32)},
                                           SettingsCase{"flash", with(Qwen3TTSPerfMode::flash, false, GGML_TYPE_F32)},
                                           SettingsCase{"f16_cache",
                                                        with(Qwen3TTSPerfMode::mixed, false, GGML_TYPE_F16)}),
                         [](const ::testing::TestParamInfo<SettingsCase>& case_info) { return case_info.param.name; });

TEST(TalkerVoiceCloneTest, DecoderCodesStartWithTheReferenceFrames) {
    TempDirectory dir("qwen3_talker_clone");
    model_writers::Qwen3TTSTinyModel model = tiny_talker_model(2);
    model.tts_model_type = "base";
    const auto assets = write_and_load(dir.path(), model);
    const Qwen3Talker talker(assets->config.talker);
    const auto runtime = talker.create_step_runtime(make_talker_runtime(assets), 64, 8);
    Qwen3TalkerPrefill p = custom_voice_prefill();
    p.model_type = Qwen3TTSModelType::base;
    p.icl_mode = true;
    p.ref_ids = {1, 2, 3, 20, 21, 4, 5};
    p.speaker_embedding = Qwen3SpeakerEmbedding{std::vector<float>(64, 0.1f), 64};
    // Three frames of two codebooks, stored frame by frame, make the six values that the decoder
    // codes must begin with. If four frames are generated, the decoder gets 3 + 4 = 7 frames, or
    // 14 values.
    p.ref_codes = codecs::Qwen3SpeechCodes{{1, 2, 3, 4, 5, 6}, 3, 2};
    const Qwen3TalkerCodes codes = runtime->generate(p, greedy(4), 1.0f, {});
    ASSERT_GE(codes.codes.frames, 1);
    EXPECT_EQ(codes.codes.codebooks, 2);
    ASSERT_EQ(codes.decoder_codes.frames, 3 + codes.codes.frames);
    EXPECT_EQ(std::vector<std::int32_t>(codes.decoder_codes.values.begin(), codes.decoder_codes.values.begin() + 6),
              p.ref_codes->values);
    EXPECT_EQ(std::vector<std::int32_t>(codes.decoder_codes.values.begin() + 6, codes.decoder_codes.values.end()),
              codes.codes.values);
}

// The end token holds the highest logit at every step, yet the first two frames are always made.
TEST(TalkerEndTokenTest, EndsAtTheFirstStepThatAllowsIt) {
    TempDirectory dir("qwen3_talker_end");
    model_writers::Qwen3TTSTinyModel model = tiny_talker_model(3);
    model.talker.end_token = model_writers::Qwen3TalkerEndToken::first_allowed;
    const auto assets = write_and_load(dir.path(), model);
    const auto runtime = Qwen3Talker(assets->config.talker).create_step_runtime(make_talker_runtime(assets), 64, 16);
    // The end is suppressed at steps 0 and 1 and wins at step 2, and it is not counted as a frame.
    // Limits 1, 2 and 16 therefore give 1, 2 and 2 frames.
    for (const std::int64_t limit : {std::int64_t{1}, std::int64_t{2}, std::int64_t{16}}) {
        const Qwen3TalkerCodes codes = runtime->generate(custom_voice_prefill(), greedy(limit), 1.05f, {});
        EXPECT_EQ(codes.codes.frames, std::min<std::int64_t>(limit, 2)) << limit;
    }
}

// The demo model's talker: sampled generation, whatever the seed and however hot, never draws
// the end token and runs to its frame limit.
TEST(TalkerEndTokenTest, NeverSampledRunsToTheFrameLimitWhenSampled) {
    TempDirectory dir("qwen3_talker_never_sampled");
    model_writers::Qwen3TTSTinyModel model = tiny_talker_model(3);
    model.talker.end_token = model_writers::Qwen3TalkerEndToken::never_sampled;
    const auto assets = write_and_load(dir.path(), model);
    constexpr std::int64_t k_limit = 96;
    // The capacity equals the requested frame count, which is still accepted; only a larger
    // request is refused.
    const auto runtime =
        Qwen3Talker(assets->config.talker).create_step_runtime(make_talker_runtime(assets), 64, k_limit);
    for (const float temperature : {0.9f, 2.0f}) {
        for (std::uint32_t seed = 1; seed <= 6; ++seed) {
            // The options are built here and not by greedy(), which would turn sampling off. The
            // end is suppressed in the first two steps, so each run has 94 draws that could end
            // it, 1128 over the 12 runs.
            Qwen3TTSGenerationOptions options;
            options.max_tokens = k_limit;
            options.temperature = temperature;
            options.seed = seed;
            const Qwen3TalkerCodes codes = runtime->generate(custom_voice_prefill(), options, 1.05f, {});
            EXPECT_EQ(codes.codes.frames, k_limit) << "temperature " << temperature << ", seed " << seed;
        }
    }
}

TEST(TalkerFactoryTest, RefusesMissingWeightsAndCapacities) {
    const Qwen3Talker talker(Qwen3TTSTalkerConfig{});
    // Both capacities are valid, so the null weights alone must cause the exception.
    EXPECT_THROW(talker.create_step_runtime(nullptr, 1, 1), std::runtime_error);
}

// The expected list names just the indices worth checking; the other logits are not looked at.
struct ProcessorCase {
    std::string name;
    std::int64_t step;
    float penalty;
    std::vector<std::int32_t> history;
    // vocabulary 1030: codes 0..5, the band 6..1029 with EOS at 8
    std::vector<std::pair<std::int64_t, float>> expected;
};

class TalkerProcessorTest : public ::testing::TestWithParam<ProcessorCase> {};

TEST_P(TalkerProcessorTest, SuppressesTheBandAndAnEarlyEnd) {
    const ProcessorCase& c = GetParam();
    Qwen3TTSTalkerConfig config;
    config.vocab_size = 1030;
    config.codec_eos_token_id = 8;
    std::vector<float> logits(1030, 2.0f);
    // One negative logit is needed because the repetition penalty treats signs differently: it
    // divides positive values and multiplies negative ones.
    logits[1] = -2.0f;
    sampling::HfSamplerScratch scratch;
    apply_main_talker_processors(logits, config, c.history, c.step, c.penalty, scratch);
    for (const auto& [index, value] : c.expected) {
        // Exact comparison works because the values are small powers of two or negative infinity,
        // so the penalty arithmetic has no rounding.
        EXPECT_EQ(logits[static_cast<std::size_t>(index)], value) << index;
    }
}

// In the penalty case, index 0 goes from 2 to 2 / 2 = 1 and index 1 from -2 to -2 * 2 = -4. Id 0
// appears twice in the history but is penalised once; a second time would give 0.5. Index 2 is not
// in the history and keeps its value.
INSTANTIATE_TEST_SUITE_P(
    Cases, TalkerProcessorTest,
    ::testing::Values(
        ProcessorCase{"step_0", 0, 1.0f, {}, {{0, 2.0f}, {5, 2.0f}, {6, -kInf}, {8, -kInf}, {1029, -kInf}}},
        ProcessorCase{"step_1", 1, 1.0f, {}, {{8, -kInf}}},
        ProcessorCase{"step_2_allows_the_end", 2, 1.0f, {}, {{7, -kInf}, {8, 2.0f}, {9, -kInf}}},
        ProcessorCase{"penalty_on_history", 3, 2.0f, {0, 1, 0}, {{0, 1.0f}, {1, -4.0f}, {2, 2.0f}}}),
    [](const ::testing::TestParamInfo<ProcessorCase>& case_info) { return case_info.param.name; });

TEST(TalkerProcessorRefusalTest, RefusesWrongSizesAndPenaltiesAndPicksTheFirstMaximum) {
    Qwen3TTSTalkerConfig config;
    config.vocab_size = 1030;
    sampling::HfSamplerScratch scratch;
    std::vector<float> short_logits(10, 0.0f);
    EXPECT_THROW(apply_main_talker_processors(short_logits, config, {}, 0, 1.0f, scratch), std::runtime_error);
    std::vector<float> logits(1030, 0.0f);
    // The history is empty, so a penalty of zero is refused for its value alone, even when no
    // logit would be changed by it.
    EXPECT_THROW(apply_main_talker_processors(logits, config, {}, 0, 0.0f, scratch), std::runtime_error);
    // On a tie the lowest index wins, which keeps greedy runs repeatable. An empty vector has no
    // answer and throws.
    EXPECT_EQ(argmax_index({1.0f, 3.0f, 3.0f}), 1);
    EXPECT_THROW(argmax_index({}), std::runtime_error);
    // Negative infinity is a suppressed id; NaN means the forward pass went wrong.
    EXPECT_EQ(argmax_index({-std::numeric_limits<float>::infinity(), 2.0f}), 1);
    // The NaN stands first on purpose: comparisons with NaN are false, so a plain scan starting
    // from it would quietly return index 0.
    EXPECT_THROW(argmax_index({std::numeric_limits<float>::quiet_NaN(), 1.0f}), std::runtime_error);
}

}  // namespace
}  // namespace engine::models::qwen3_tts
