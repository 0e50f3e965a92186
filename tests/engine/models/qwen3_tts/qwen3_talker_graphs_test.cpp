#include "engine/models/qwen3_tts/qwen3_talker_graphs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/models/qwen3_tts/qwen3_code_predictor_graph.h"
#include "tests/engine/models/qwen3_tts/talker_test_support.h"
#include "tests/engine/tensor-ext/counting_cpu_backend.h"
#include "tests/support/model_writers/seeded_values.h"

namespace engine::models::qwen3_tts {
namespace {

using testing::make_talker_runtime;
using testing::TalkerRuntimeSettings;
using testing::TempDirectory;
using testing::tiny_talker_model;
using testing::write_and_load;

constexpr std::int64_t H = 64;

std::vector<float> rows_of(std::int64_t count, std::uint64_t seed) {
    model_writers::SeededValues values(seed);
    return values.uniform(count * H, 1.0f);
}

std::span<const float> row(const std::vector<float>& rows, std::int64_t index) {
    return std::span<const float>(rows).subspan(static_cast<std::size_t>(index * H), H);
}

std::vector<float> first_rows(const std::vector<float>& rows, std::int64_t count) {
    return std::vector<float>(rows.begin(), rows.begin() + count * H);
}

float max_difference(const std::vector<float>& a, const std::vector<float>& b) {
    EXPECT_EQ(a.size(), b.size());
    float worst = 0.0f;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        worst = std::max(worst, std::fabs(a[i] - b[i]));
    }
    return worst;
}

class TalkerGraphsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        directory_ = new TempDirectory("qwen3_talker_graphs");
        assets_ = new std::shared_ptr<const Qwen3TTSAssets>(write_and_load(directory_->path(), tiny_talker_model()));
    }
    static void TearDownTestSuite() {
        delete assets_;
        delete directory_;
    }
    static TempDirectory* directory_;
    static std::shared_ptr<const Qwen3TTSAssets>* assets_;
};

TempDirectory* TalkerGraphsTest::directory_ = nullptr;
std::shared_ptr<const Qwen3TTSAssets>* TalkerGraphsTest::assets_ = nullptr;

struct SettingsCase {
    std::string name;
    TalkerRuntimeSettings settings;
    float tolerance;
};

TalkerRuntimeSettings settings_with(Qwen3TTSPerfMode mode, bool packed, ggml_type kv, bool optimized) {
    TalkerRuntimeSettings s;
    s.perf_mode = mode;
    s.packed_projections = packed;
    s.kv_cache_type = kv;
    s.optimized_kv_writes = optimized;
    return s;
}

class TalkerStepConsistencyTest : public TalkerGraphsTest, public ::testing::WithParamInterface<SettingsCase> {};

// A prompt of p rows followed by cached steps gives the logits of a prompt over all rows.
TEST_P(TalkerStepConsistencyTest, CachedStepsContinueThePrefill) {
    const SettingsCase& c = GetParam();
    const auto runtime = make_talker_runtime(*assets_, c.settings);
    const std::vector<float> rows = rows_of(8, 11);
    TalkerCachedStepGraph step(runtime, 8);
    TalkerPrefillGraph prompt(runtime, 5);
    step.import_prefill_state(prompt.run_with_state(first_rows(rows, 5)), nullptr);
    std::vector<float> logits;
    std::vector<float> hidden;
    for (std::int64_t p = 5; p < 8; ++p) {
        step.step(row(rows, p), logits, hidden);
        TalkerPrefillGraph whole(runtime, p + 1);
        const TalkerPrefillGraph::OutputWithCache expected = whole.run_with_state(first_rows(rows, p + 1));
        EXPECT_LT(max_difference(logits, expected.logits), c.tolerance) << "row " << p;
        EXPECT_LT(max_difference(hidden, expected.hidden), c.tolerance) << "row " << p;
    }
    EXPECT_EQ(step.cache().valid_steps(), 8);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, TalkerStepConsistencyTest,
    ::testing::Values(
        SettingsCase{"mixed", settings_with(Qwen3TTSPerfMode::mixed, false, GGML_TYPE_F32, false), 1e-4f},
        SettingsCase{"eager", settings_with(Qwen3TTSPerfMode::eager, false, GGML_TYPE_F32, false), 1e-4f},
        SettingsCase{"flash", settings_with(Qwen3TTSPerfMode::flash, false, GGML_TYPE_F32, false), 1e-3f},
        SettingsCase{"packed", settings_with(Qwen3TTSPerfMode::mixed, true, GGML_TYPE_F32, false), 1e-4f},
        SettingsCase{"optimized_writes", settings_with(Qwen3TTSPerfMode::mixed, false, GGML_TYPE_F32, true), 1e-4f},
        // Half-precision keys and values round the cached rows the full prompt keeps in F32.
        SettingsCase{"f16_cache", settings_with(Qwen3TTSPerfMode::mixed, false, GGML_TYPE_F16, false), 2e-2f}),
    [](const ::testing::TestParamInfo<SettingsCase>& case_info) { return case_info.param.name; });

TEST_F(TalkerGraphsTest, SettingsAgreeOnThePromptLogits) {
    const std::vector<float> rows = rows_of(6, 5);
    const auto run = [&](const TalkerRuntimeSettings& s) {
        TalkerPrefillGraph graph(make_talker_runtime(*assets_, s), 6);
        return graph.run_with_state(rows).logits;
    };
    const std::vector<float> reference = run(settings_with(Qwen3TTSPerfMode::eager, false, GGML_TYPE_F32, false));
    EXPECT_LT(max_difference(run(settings_with(Qwen3TTSPerfMode::flash, false, GGML_TYPE_F32, false)), reference),
              1e-3f);
    EXPECT_LT(max_difference(run(settings_with(Qwen3TTSPerfMode::mixed, true, GGML_TYPE_F32, false)), reference),
              1e-4f);
}

TEST_F(TalkerGraphsTest, OnlyFlashPromptsCarryAMask) {
    for (const auto mode : {Qwen3TTSPerfMode::eager, Qwen3TTSPerfMode::flash, Qwen3TTSPerfMode::mixed}) {
        TalkerPrefillGraph graph(make_talker_runtime(*assets_, settings_with(mode, false, GGML_TYPE_F32, false)), 3);
        EXPECT_EQ(graph.has_mask(), mode == Qwen3TTSPerfMode::flash);
    }
}

// A long prompt's working memory grows with its rows: four times the rows plan far less than the
// sixteen times that whole score matrices per layer would (the longer prompt scores in blocks).
TEST_F(TalkerGraphsTest, PromptMemoryGrowsWithTheRowsNotTheirSquare) {
    const auto runtime = make_talker_runtime(*assets_);
    const std::size_t shorter = TalkerPrefillGraph(runtime, 2048).planned_bytes();
    const std::size_t longer = TalkerPrefillGraph(runtime, 8192).planned_bytes();
    EXPECT_GT(shorter, 0u);
    EXPECT_LT(static_cast<double>(longer) / static_cast<double>(shorter), 5.0) << shorter << " -> " << longer;
}

// The reference talker: 2 layers of 2 key/value heads of 16 (512 bytes of keys and values a
// row in F32, 256 in F16), width 64, intermediate 96 ((3 * 96 + 4 * 64) * 4 = 2176 bytes of
// activations a row), one 64 MiB block of scores, and beside the graphs another copy of the keys
// and values and 7 * 64 * 4 = 1792 bytes of host rows; 100 rows, 50 frames.
TEST_F(TalkerGraphsTest, RequestMemoryCountsPromptGraphStepCacheAndFlashMask) {
    constexpr std::uint64_t kScores = std::uint64_t{64} << 20;
    struct Case {
        const char* name;
        TalkerRuntimeSettings settings;
        std::uint64_t bytes;
    };
    TalkerRuntimeSettings f16;
    f16.kv_cache_type = GGML_TYPE_F16;
    f16.kv_cache_alignment = 64;
    const Case cases[] = {
        {"mixed", settings_with(Qwen3TTSPerfMode::mixed, false, GGML_TYPE_F32, false),
         100 * (512 + 2176) + kScores + 100 * (512 + 1792) + 150 * 512},
        // The mask and its host copy: 100 x 100 half-precision entries each.
        {"flash", settings_with(Qwen3TTSPerfMode::flash, false, GGML_TYPE_F32, false),
         100 * (512 + 2176) + kScores + 100 * (512 + 1792) + 150 * 512 + 2 * 100 * 100 * 2},
        // The cache of 150 rows rounds up to 192.
        {"f16_aligned", f16, 100 * (256 + 2176) + kScores + 100 * (256 + 1792) + 192 * 256},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qwen3_talker_request_bytes(*make_talker_runtime(*assets_, c.settings), 100, 50), c.bytes) << c.name;
    }
}

TEST_F(TalkerGraphsTest, MostPromptRowsStayWithinTheLimit) {
    const auto runtime = make_talker_runtime(*assets_);
    const std::int64_t rows = qwen3_talker_max_prompt_rows(*runtime, 512);
    EXPECT_LE(qwen3_talker_request_bytes(*runtime, rows, 512), k_qwen3_talker_max_request_bytes);
    EXPECT_GT(qwen3_talker_request_bytes(*runtime, rows + 1, 512), k_qwen3_talker_max_request_bytes);
    EXPECT_EQ(k_qwen3_talker_max_request_bytes, std::uint64_t{4} << 30);
    // A cache of 2^31 frames alone passes the limit.
    EXPECT_EQ(qwen3_talker_max_prompt_rows(*runtime, std::numeric_limits<std::int32_t>::max()), 0);
}

TEST(TalkerCapacityTest, RoundsUpToTheAlignment) {
    EXPECT_EQ(aligned_talker_capacity(129, 64), 192);
    EXPECT_EQ(aligned_talker_capacity(300, 256), 512);
    EXPECT_EQ(aligned_talker_capacity(300, 1), 300);
    EXPECT_EQ(aligned_talker_capacity(256, 64), 256);
    EXPECT_THROW(aligned_talker_capacity(std::numeric_limits<std::int64_t>::max() - 1, 64), std::runtime_error);
}

TEST_F(TalkerGraphsTest, StepGraphCapacityFollowsTheAlignmentAndRefusesNothing) {
    TalkerRuntimeSettings s;
    s.kv_cache_alignment = 64;
    const auto runtime = make_talker_runtime(*assets_, s);
    EXPECT_EQ(TalkerCachedStepGraph(runtime, 129).capacity(), 192);
    EXPECT_THROW(TalkerCachedStepGraph(runtime, 0), std::runtime_error);
    EXPECT_THROW(TalkerPrefillGraph(runtime, 0), std::runtime_error);
    TalkerPrefillGraph graph(runtime, 3);
    EXPECT_THROW(graph.run_with_state(rows_of(2, 1)), std::runtime_error);
}

// Rows written into a small graph move unchanged into a larger one, and the next step continues
// exactly as in a graph that was large from the start.
TEST_F(TalkerGraphsTest, MigrationKeepsRowsAndContinuesTheSequence) {
    const auto runtime = make_talker_runtime(*assets_);
    const std::vector<float> rows = rows_of(10, 3);
    TalkerPrefillGraph prompt(runtime, 4);
    std::vector<float> logits;
    std::vector<float> hidden;

    TalkerCachedStepGraph large(runtime, 16);
    large.import_prefill_state(prompt.run_with_state(first_rows(rows, 4)), nullptr);
    std::vector<std::vector<float>> expected;
    for (std::int64_t p = 4; p < 10; ++p) {
        large.step(row(rows, p), logits, hidden);
        expected.push_back(logits);
    }

    TalkerCachedStepGraph small(runtime, 6);
    small.import_prefill_state(prompt.run_with_state(first_rows(rows, 4)), nullptr);
    small.step(row(rows, 4), logits, hidden);
    small.step(row(rows, 5), logits, hidden);
    EXPECT_EQ(logits, expected[1]);
    const runtime::TransformerKVState before = small.cache().export_state();
    TalkerCachedStepGraph grown(runtime, 12);
    grown.import_prefill_state(prompt.run_with_state(first_rows(rows, 4)), &small);
    EXPECT_EQ(grown.cache().valid_steps(), 6);
    const runtime::TransformerKVState after = grown.cache().export_state();
    ASSERT_EQ(after.layers.size(), before.layers.size());
    for (std::size_t i = 0; i < before.layers.size(); ++i) {
        const std::size_t n = before.layers[i].keys.size();
        EXPECT_EQ(std::vector<float>(after.layers[i].keys.begin(), after.layers[i].keys.begin() + n),
                  before.layers[i].keys);
    }
    for (std::int64_t p = 6; p < 10; ++p) {
        grown.step(row(rows, p), logits, hidden);
        EXPECT_EQ(logits, expected[static_cast<std::size_t>(p - 4)]) << "row " << p;
    }
}

// A CPU step runs a layer in five thread hand-offs: the input norm, the query/key/value product
// and, as each head's rows are done, its norm, rotation and cache write; the attention; the
// output product; the residual sum and its norm inside the gate/up product; the gated activation
// inside the down product. A residual sum the allocator laid over one of its inputs would run
// apart (and its norm then apart from the product), and so would heads laid over the product's
// input row. Counted at one thread, where the abort callback is asked once after each step.
TEST_F(TalkerGraphsTest, CpuStepRunsEachLayerInFiveSteps) {
    TalkerRuntimeSettings s;
    s.weight_type = assets::TensorStorageType::q8_0;
    s.packed_projections = true;
    const auto runtime = make_talker_runtime(*assets_, s);
    const std::vector<float> rows = rows_of(4, 23);
    TalkerPrefillGraph prompt(runtime, 3);
    TalkerCachedStepGraph step(runtime, 4);
    step.import_prefill_state(prompt.run_with_state(first_rows(rows, 3)), nullptr);
    std::vector<float> logits;
    std::vector<float> hidden;
    const int steps =
        tensor_ext_test::count_cpu_steps(runtime->backend(), [&] { step.step(row(rows, 3), logits, hidden); });
    // and two after the layers: the last residual sum with the final norm, the head product
    EXPECT_EQ(steps, 5 * (*assets_)->config.talker.num_hidden_layers + 2);
}

// On the CPU a packed product computes every output row with the dot product of the separate
// one, so packing changes no bit: a prompt wide enough for the tiled product kernels, cached
// steps and the code predictor's passes, for float and 8-bit weights and several threads.
TEST_F(TalkerGraphsTest, PackingChangesNoBitOnTheCpu) {
    struct Outputs {
        std::vector<std::vector<float>> values;
    };
    const auto run = [&](TalkerRuntimeSettings s) {
        const auto runtime = make_talker_runtime(*assets_, s);
        const std::vector<float> rows = rows_of(44, 17);
        Outputs out;
        TalkerPrefillGraph prompt(runtime, 40);
        const TalkerPrefillGraph::OutputWithCache state = prompt.run_with_state(first_rows(rows, 40));
        out.values.push_back(state.logits);
        out.values.push_back(state.hidden);
        TalkerCachedStepGraph step(runtime, 44);
        step.import_prefill_state(state, nullptr);
        std::vector<float> logits;
        std::vector<float> hidden;
        for (std::int64_t p = 40; p < 44; ++p) {
            step.step(row(rows, p), logits, hidden);
            out.values.push_back(logits);
            out.values.push_back(hidden);
        }
        CodePredictorGraph predictor(runtime);
        predictor.run_prefill(first_rows(rows, 2), logits);
        out.values.push_back(logits);
        for (std::int64_t j = 1; j + 1 < predictor.groups(); ++j) {
            predictor.run_step(j, row(rows, 2 + j), logits);
            out.values.push_back(logits);
        }
        return out;
    };
    for (const auto weights : {assets::TensorStorageType::f32, assets::TensorStorageType::q8_0}) {
        for (const std::int32_t threads : {1, 3}) {
            TalkerRuntimeSettings s;
            s.weight_type = weights;
            s.threads = threads;
            const Outputs separate = run(s);
            s.packed_projections = true;
            const Outputs packed = run(s);
            ASSERT_EQ(packed.values.size(), separate.values.size());
            for (std::size_t i = 0; i < packed.values.size(); ++i) {
                EXPECT_EQ(packed.values[i], separate.values[i])
                    << "output " << i << ", " << (weights == assets::TensorStorageType::f32 ? "f32" : "q8_0")
                    << " weights, " << threads << " threads";
            }
        }
    }
}

}  // namespace
}  // namespace engine::models::qwen3_tts
