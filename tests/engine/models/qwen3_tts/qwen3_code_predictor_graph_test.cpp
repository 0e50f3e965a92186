/*
 * Checks that the code predictor's two ways of computing a frame agree and that no frame leaves a
 * trace in the next. Each parameterised case writes a tiny model, loads it into a weights runtime
 * and builds one CodePredictorGraph on it. A frame goes either through run_prefill with two rows
 * and then run_step for j = 1 to groups - 2 in order, or through run_chain, which starts from the
 * same rows and calls back for each code. Codes and logits are compared exactly. The closing tests
 * give wrong sizes, steps out of turn and failing choices, and expect the graph to remain usable.
 */
#include "engine/models/qwen3_tts/qwen3_code_predictor_graph.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/models/qwen3_tts/qwen3_talker.h"
#include "engine/models/qwen3_tts/qwen3_talker_prompt.h"
#include "tests/engine/models/qwen3_tts/talker_test_support.h"
#include "tests/support/model_writers/seeded_values.h"

namespace engine::models::qwen3_tts {
namespace {

using testing::make_talker_runtime;
using testing::TalkerRuntimeSettings;
using testing::TempDirectory;
using testing::tiny_talker_model;
using testing::write_and_load;

struct GroupCase {
    // Becomes the suffix of the test's name, so it must be unique and usable as an identifier.
    std::string name;
    std::int64_t groups;
    // Width inside the predictor. The rows the tests feed in keep the talker's hidden size
    // whatever this is.
    std::int64_t predictor_width;
    Qwen3TTSPerfMode mode;
    ggml_type kv_type;
};

class CodePredictorGraphTest : public ::testing::TestWithParam<GroupCase> {};

std::shared_ptr<const Qwen3TalkerWeightsRuntime> runtime_for(const GroupCase& c, const TempDirectory& dir) {
    model_writers::Qwen3TTSTinyModel model = tiny_talker_model(c.groups);
    // The width has to be set before the model is written, because the runtime is built from the
    // files. The perf mode and cache type are runtime settings and aren't part of the model.
    model.talker.code_predictor_hidden_size = c.predictor_width;
    TalkerRuntimeSettings settings;
    settings.perf_mode = c.mode;
    settings.kv_cache_type = c.kv_type;
    return make_talker_runtime(write_and_load(dir.path(), model), settings);
}

// Every frame rewrites the positions it reads, so a frame's logits never depend on the frame before.
TEST_P(CodePredictorGraphTest, BuildsOneStepGraphPerLaterCodeAndForgetsEarlierFrames) {
    const GroupCase& c = GetParam();
    TempDirectory dir("qwen3_code_predictor");
    const auto runtime = runtime_for(c, dir);
    CodePredictorGraph graph(runtime);
    // The prefill yields the logits for the first later code, so 2 groups need no step graph, 3
    // need one and 16 need fourteen.
    ASSERT_EQ(graph.step_graph_count(), static_cast<std::size_t>(c.groups - 2));

    const std::int64_t H = runtime->config().talker.hidden_size;
    const auto frame = [&](std::uint64_t seed) {
        // Prefill and steps draw from one seeded sequence in a fixed order, so the same seed gives
        // the same frame again.
        model_writers::SeededValues values(seed);
        std::vector<std::vector<float>> all;
        std::vector<float> logits;
        graph.run_prefill(values.uniform(2 * H, 1.0f), logits);
        EXPECT_EQ(graph.cache_position(), 2);
        all.push_back(logits);
        // With 4 groups, j runs over 1 and 2 and the cache position goes from 2 to 3 and 4. A
        // frame so ends with the position at the group count and groups - 1 sets of logits.
        for (std::int64_t j = 1; j + 1 < c.groups; ++j) {
            graph.run_step(j, values.uniform(H, 1.0f), logits);
            EXPECT_EQ(graph.cache_position(), j + 2);
            all.push_back(logits);
        }
        return all;
    };
    const auto first = frame(1);
    const auto other = frame(2);
    EXPECT_NE(first, other);
    // The first frame is repeated after a different one has gone through the same cache, so
    // leftovers of that frame would show here. The check above makes sure that the two seeds do
    // give different logits.
    EXPECT_EQ(frame(1), first);
    EXPECT_EQ(first.front().size(), static_cast<std::size_t>(runtime->config().code_predictor.vocab_size));
}

// The chain must give the per-code path's codes and logits bit for bit, whatever rule chooses.
TEST_P(CodePredictorGraphTest, ChainMatchesThePerCodePathExactly) {
    const GroupCase& c = GetParam();
    TempDirectory dir("qwen3_code_predictor_chain");
    const auto runtime = runtime_for(c, dir);
    CodePredictorGraph graph(runtime);
    ASSERT_EQ(graph.has_chain(), c.groups > 2);
    // With two groups the prefill already gives the only code, so there is nothing to chain.
    if (!graph.has_chain()) {
        return;
    }
    const std::int64_t H = runtime->config().talker.hidden_size;
    const auto& tables = runtime->weights().code_predictor_codec_embeddings;
    // Greedy, and a rule that moves away from the maximum so later codes differ from it.
    const std::vector<std::function<std::int64_t(const std::vector<float>&)>> rules = {
        [](const std::vector<float>& logits) { return argmax_index(logits); },
        [](const std::vector<float>& logits) {
            // The remainder keeps the shifted index within the vocabulary, so the code can still
            // be looked up in the next table.
            return (argmax_index(logits) + 7) % static_cast<std::int64_t>(logits.size());
        }};
    for (std::size_t r = 0; r < rules.size(); ++r) {
        for (std::uint64_t seed : {1u, 2u}) {
            // The trace number joins both loop variables: 12 means rule 1 with seed 2.
            SCOPED_TRACE(r * 10 + seed);
            const std::vector<float> rows = model_writers::SeededValues(seed).uniform(2 * H, 1.0f);
            std::vector<std::vector<float>> chain_logits;
            // Copies the logits before choosing, so the chain's inputs to each decision can be
            // compared as well as its codes.
            const CodePredictorGraph::CodeChooser recorded = [&](const std::vector<float>& logits) {
                chain_logits.push_back(logits);
                return rules[r](logits);
            };
            std::vector<std::int32_t> chain_codes;
            graph.run_chain(rows, recorded, chain_codes);
            EXPECT_EQ(graph.cache_position(), c.groups);

            // Starts with one empty entry, which the prefill fills; each step adds its own.
            std::vector<std::vector<float>> step_logits(1);
            std::vector<std::int32_t> step_codes;
            graph.run_prefill(rows, step_logits.back());
            step_codes.push_back(static_cast<std::int32_t>(rules[r](step_logits.back())));
            std::vector<float> row(static_cast<std::size_t>(H));
            for (std::int64_t j = 1; j + 1 < c.groups; ++j) {
                // The code chosen last becomes the next input row. Table j - 1 belongs to it: the
                // prefill's code is looked up in table 0 for step 1, and the code of step 1 in
                // table 1 for step 2. The last code is not embedded.
                embedding_row_into(tables.at(static_cast<std::size_t>(j - 1)), H, step_codes.back(), row.data());
                step_logits.emplace_back();
                graph.run_step(j, row, step_logits.back());
                step_codes.push_back(static_cast<std::int32_t>(rules[r](step_logits.back())));
            }
            EXPECT_EQ(chain_codes, step_codes);
            EXPECT_EQ(chain_logits, step_logits);
        }
    }
}

// The group counts cover no step graph, a few and fourteen. A predictor width of 64 equals the
// talker's hidden size, while 32 makes the two differ.
INSTANTIATE_TEST_SUITE_P(
    Groups, CodePredictorGraphTest,
    ::testing::Values(GroupCase{"two_groups", 2, 32, Qwen3TTSPerfMode::mixed, GGML_TYPE_F32},
                      GroupCase{"three_groups_flash", 3, 32, Qwen3TTSPerfMode::flash, GGML_TYPE_F32},
                      GroupCase{"sixteen_groups", 16, 32, Qwen3TTSPerfMode::mixed, GGML_TYPE_F32},
                      GroupCase{"f16_cache_eager", 4, 32, Qwen3TTSPerfMode::eager, GGML_TYPE_F16},
                      GroupCase{"same_width_as_talker", 3, 64, Qwen3TTSPerfMode::mixed, GGML_TYPE_F32}),
    [](const ::testing::TestParamInfo<GroupCase>& case_info) { return case_info.param.name; });

TEST(CodePredictorGraphRefusalTest, RefusesASingleCodeGroupAndBadSteps) {
    TempDirectory dir("qwen3_code_predictor");
    const auto single = make_talker_runtime(write_and_load(dir.path(), tiny_talker_model(1)));
    // With a single group there is no later code to predict, so the constructor itself must
    // refuse.
    EXPECT_THROW(CodePredictorGraph{single}, std::runtime_error);

    TempDirectory other("qwen3_code_predictor_three");
    const auto runtime = make_talker_runtime(write_and_load(other.path(), tiny_talker_model(3)));
    CodePredictorGraph graph(runtime);
    std::vector<float> logits;
    const std::vector<float> row(64, 0.1f);
    EXPECT_THROW(graph.run_step(1, row, logits), std::runtime_error);  // no prefill yet
    EXPECT_THROW(graph.run_prefill(row, logits), std::runtime_error);  // one row only
    graph.run_prefill(std::vector<float>(128, 0.1f), logits);
    // After the prefill the next step is 1, and three groups have no step 2 at all.
    EXPECT_THROW(graph.run_step(2, row, logits), std::runtime_error);
    // Step 1 is now due, so the row is what is wrong: 32 values instead of 64.
    EXPECT_THROW(graph.run_step(1, std::vector<float>(32, 0.1f), logits), std::runtime_error);
}

// A failing choice (a NaN in the logits, a sampler error) surfaces after the computation, and the
// next frame is computed as if it had not happened.
TEST(CodePredictorGraphRefusalTest, ChainRethrowsAFailedChoiceAndStaysUsable) {
    TempDirectory dir("qwen3_code_predictor_chain_error");
    const auto runtime = make_talker_runtime(write_and_load(dir.path(), tiny_talker_model(4)));
    CodePredictorGraph graph(runtime);
    const std::vector<float> rows = model_writers::SeededValues(3).uniform(128, 1.0f);
    const CodePredictorGraph::CodeChooser greedy = [](const std::vector<float>& logits) {
        return argmax_index(logits);
    };
    std::vector<std::int32_t> expected;
    // Taken before the first failure, so it shows what an undisturbed graph gives.
    graph.run_chain(rows, greedy, expected);

    // Four groups mean three choices, so the failure falls on the first, the middle and the last
    // one.
    for (int failing : {0, 1, 2}) {
        int calls = 0;
        const CodePredictorGraph::CodeChooser failing_rule = [&](const std::vector<float>& logits) -> std::int64_t {
            if (calls++ == failing) {
                throw std::runtime_error("Qwen3 talker logits contain NaN");
            }
            return argmax_index(logits);
        };
        std::vector<std::int32_t> codes;
        EXPECT_THROW(graph.run_chain(rows, failing_rule, codes), std::runtime_error);
        EXPECT_EQ(calls, failing == 2 ? 3 : failing + 1) << "no choice after a failed one";
        // The same graph and the same vector are used again, so the run must replace both the
        // cache contents and codes left from the failed one.
        graph.run_chain(rows, greedy, codes);
        EXPECT_EQ(codes, expected);
    }
    // A code outside the next table fails the same way.
    std::vector<std::int32_t> codes;
    // The low 32 bits of 2^40 are zero, so a range check made after narrowing to 32 bits would see
    // the valid code 0. The check has to be on the 64-bit value.
    EXPECT_THROW(graph.run_chain(rows, [](const std::vector<float>&) { return std::int64_t{1} << 40; }, codes),
                 std::runtime_error);
    // 64 values are one row, and the chain needs two, just as the prefill does.
    EXPECT_THROW(graph.run_chain(std::vector<float>(64, 0.1f), greedy, codes), std::runtime_error);
}

}  // namespace
}  // namespace engine::models::qwen3_tts
