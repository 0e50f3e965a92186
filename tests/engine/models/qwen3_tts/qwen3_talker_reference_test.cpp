// The talker and code predictor against a torch reference of the tiny reference model
// (tools/fixtures/qwen3_tts/make_talker_fixtures.py): a prompt pass, two teacher-forced cached
// steps, the code predictor's prefill and first step, and the prompt rows of two prefills.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/io/json.h"
#include "engine/models/qwen3_tts/qwen3_code_predictor_graph.h"
#include "engine/models/qwen3_tts/qwen3_talker_graphs.h"
#include "engine/models/qwen3_tts/qwen3_talker_prompt.h"
#include "tests/engine/models/qwen3_tts/talker_test_support.h"

namespace engine::models::qwen3_tts {
namespace {

using testing::TalkerRuntimeSettings;

io::json::Value load_fixture() {
    return io::json::parse_file(std::filesystem::path(QUILLMARSH_FIXTURES_DIR) / "qwen3_tts" / "talker_reference.json");
}

// Values pass through the JSON number type and the cast drops any fraction, so the arrays read
// here must hold whole numbers that fit 32 bits.
std::vector<std::int32_t> ids(const io::json::Value& fixture, const std::string& key) {
    std::vector<std::int32_t> out;
    for (const io::json::Value& v : fixture.require(key).as_array()) {
        out.push_back(static_cast<std::int32_t>(v.as_number()));
    }
    return out;
}

std::vector<float> floats(const io::json::Value& fixture, const std::string& key) {
    std::vector<float> out;
    for (const io::json::Value& v : fixture.require(key).as_array()) {
        out.push_back(static_cast<float>(v.as_number()));
    }
    return out;
}

// Copies count floats beginning at start. There is no bounds check, so callers must keep start +
// count within values.size().
std::vector<float> slice(const std::vector<float>& values, std::size_t start, std::size_t count) {
    return std::vector<float>(values.begin() + static_cast<std::ptrdiff_t>(start),
                              values.begin() + static_cast<std::ptrdiff_t>(start + count));
}

// Compares by the largest absolute difference, so a failure prints one worst value instead of a
// line per element. A size mismatch ends only this helper: ASSERT_EQ returns from the function it
// stands in, and the calling test goes on to its next check.
void expect_near(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance,
                 const std::string& what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    float worst = 0.0f;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        worst = std::max(worst, std::fabs(actual[i] - expected[i]));
    }
    EXPECT_LT(worst, tolerance) << what;
}

// The name becomes the suffix of the generated test name, so it must be unique and hold only
// letters, digits and underscores.
struct ReferenceCase {
    std::string name;
    Qwen3TTSPerfMode mode;
    bool packed;
};

class TalkerReferenceTest : public ::testing::TestWithParam<ReferenceCase> {};

// The stages run in one test because the cached steps continue from the state that the prefill
// returns. The code predictor takes its rows from the fixture instead, so an error in the talker
// does not spread to its checks.
TEST_P(TalkerReferenceTest, MatchesTorch) {
    const io::json::Value fixture = load_fixture();
    testing::TempDirectory dir("qwen3_talker_reference");
    TalkerRuntimeSettings settings;
    settings.perf_mode = GetParam().mode;
    settings.packed_projections = GetParam().packed;
    const auto runtime = testing::make_talker_runtime(
        testing::write_and_load(dir.path(), model_writers::qwen3_talker_reference_model()), settings);
    const Qwen3TTSTalkerConfig& t = runtime->config().talker;
    const std::size_t H = static_cast<std::size_t>(t.hidden_size);
    const std::size_t V = static_cast<std::size_t>(t.vocab_size);
    // The rows array is flat, with H floats per row. It holds the prompt rows first and then at
    // least two more, which the cached steps read.
    const std::int64_t prompt = static_cast<std::int64_t>(fixture.require("prompt_rows").as_number());
    const std::vector<float> rows = floats(fixture, "rows");
    // Flash mode gets a bound ten times looser, 1e-3 against 1e-4 for the other two modes.
    const float tolerance = GetParam().mode == Qwen3TTSPerfMode::flash ? 1e-3f : 1e-4f;

    TalkerPrefillGraph prefill(runtime, prompt);
    const TalkerPrefillGraph::OutputWithCache out = prefill.run_with_state(slice(rows, 0, prompt * H));
    expect_near(out.logits, floats(fixture, "prefill_logits"), tolerance, "prefill logits");
    expect_near(out.hidden, floats(fixture, "prefill_hidden"), tolerance, "prefill hidden");

    TalkerCachedStepGraph step(runtime, 8);
    // The import has to come before the first step, because the expected step outputs depend on
    // the prompt that the prefill has processed.
    step.import_prefill_state(out, nullptr);
    const std::vector<float> step_logits = floats(fixture, "step_logits");
    const std::vector<float> step_hidden = floats(fixture, "step_hidden");
    std::vector<float> logits;
    std::vector<float> hidden;
    // Each input row comes from the fixture and not from the previous output, so a wrong step 0
    // does not change what step 1 is fed. For r = 1 the input is row prompt + 1 and the expected
    // logits are the floats from V up to 2V.
    for (std::size_t r = 0; r < 2; ++r) {
        step.step(slice(rows, (prompt + r) * H, H), logits, hidden);
        expect_near(logits, slice(step_logits, r * V, V), tolerance, "step logits " + std::to_string(r));
        expect_near(hidden, slice(step_hidden, r * H, H), tolerance, "step hidden " + std::to_string(r));
    }

    CodePredictorGraph predictor(runtime);
    const std::vector<float> inputs = floats(fixture, "code_predictor_rows");
    const std::vector<float> expected = floats(fixture, "code_predictor_logits");
    const std::size_t PV = static_cast<std::size_t>(runtime->config().code_predictor.vocab_size);
    // The prefill takes two rows at once, floats 0 up to 2H, and the step below takes the third,
    // 2H up to 3H. The logits vector still has the talker's size V here, so the predictor must
    // resize it to PV for the size check to pass.
    predictor.run_prefill(slice(inputs, 0, 2 * H), logits);
    expect_near(logits, slice(expected, 0, PV), tolerance, "code 1 logits");
    predictor.run_step(1, slice(inputs, 2 * H, H), logits);
    expect_near(logits, slice(expected, PV, PV), tolerance, "code 2 logits");
}

INSTANTIATE_TEST_SUITE_P(Lowerings, TalkerReferenceTest,
                         ::testing::Values(ReferenceCase{"mixed", Qwen3TTSPerfMode::mixed, false},
                                           ReferenceCase{"eager_packed", Qwen3TTSPerfMode::eager, true},
                                           ReferenceCase{"flash", Qwen3TTSPerfMode::flash, false}),
                         [](const ::testing::TestParamInfo<ReferenceCase>& case_info) { return case_info.param.name; });

TEST(TalkerPromptReferenceTest, CustomVoiceAndVoiceClonePromptsMatchNumpy) {
    const io::json::Value fixture = load_fixture();
    testing::TempDirectory dir("qwen3_talker_prompt_reference");
    const auto runtime = testing::make_talker_runtime(
        testing::write_and_load(dir.path(), model_writers::qwen3_talker_reference_model()));
    Qwen3TalkerTextProjectionGraph projection(*runtime);

    Qwen3TalkerPrefill custom;
    custom.model_type = Qwen3TTSModelType::custom_voice;
    custom.input_ids = ids(fixture, "input_ids");
    custom.speaker = "aria";
    custom.language = "english";
    const PromptEmbeddingState custom_state =
        build_prompt_state(custom, runtime->config(), runtime->weights(), projection);
    expect_near(custom_state.prompt, floats(fixture, "custom_voice_prompt"), 1e-4f, "custom voice prompt");

    // The copy keeps the input ids and language of the first prompt. The speaker name is cleared,
    // and the voice comes from the reference text, codes and embedding set below.
    Qwen3TalkerPrefill clone = custom;
    clone.model_type = Qwen3TTSModelType::base;
    clone.speaker.clear();
    clone.icl_mode = true;
    clone.ref_ids = ids(fixture, "ref_ids");
    // The numbers are frames, then codebooks, so the fixture must supply 3 * 3 = 9 codes.
    clone.ref_codes = codecs::Qwen3SpeechCodes{ids(fixture, "ref_codes"), 3, 3};
    const std::vector<float> speaker = floats(fixture, "speaker_embedding");
    clone.speaker_embedding = Qwen3SpeakerEmbedding{speaker, static_cast<std::int64_t>(speaker.size())};
    const PromptEmbeddingState clone_state =
        build_prompt_state(clone, runtime->config(), runtime->weights(), projection);
    expect_near(clone_state.prompt, floats(fixture, "icl_prompt"), 1e-4f, "voice clone prompt");
    expect_near(clone_state.trailing_text, floats(fixture, "icl_trailing_text"), 1e-4f, "voice clone trailing text");
}

}  // namespace
}  // namespace engine::models::qwen3_tts
