/*
 * Writes tiny talker models to a temporary directory, loads them and builds a talker runtime, then
 * checks what the runtime holds or which error it gives. One parameterised test walks the weights
 * for several model shapes and storage types, and another changes the model or the settings and
 * expects a refusal with a given text. The remaining tests cover settings, the back end choice,
 * null assets and the vocabulary limit. Model changes have to be made before the files are
 * written, and settings before the runtime is built.
 */
#include "engine/models/qwen3_tts/qwen3_talker_weights.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/core/backend.h"
#include "engine/models/qwen3_tts/qwen3_code_predictor_graph.h"
#include "tests/engine/models/qwen3_tts/talker_test_support.h"

namespace engine::models::qwen3_tts {
namespace {

using ::testing::HasSubstr;
using testing::make_talker_runtime;
using testing::TalkerRuntimeSettings;
using testing::TempDirectory;
using testing::tiny_talker_model;
using testing::write_and_load;

// A projection that the loader did not fill shows up as a null tensor pointer, so this tells
// separate from packed layers.
bool present(const core::TensorValue& value) {
    return value.tensor != nullptr;
}

// A layer holds either separate q, k, v, gate and up projections or the two packed ones, never
// both; o_proj and down_proj exist in both forms. The row counts are those of the separate
// matrices, and the packed sizes are derived from them.
void expect_layer_projections(const TalkerLayerWeights& layer, bool packed, std::int64_t q_rows, std::int64_t kv_rows,
                              std::int64_t intermediate) {
    EXPECT_EQ(present(layer.q_proj), !packed);
    EXPECT_EQ(present(layer.k_proj), !packed);
    EXPECT_EQ(present(layer.v_proj), !packed);
    EXPECT_EQ(present(layer.gate_proj), !packed);
    EXPECT_EQ(present(layer.up_proj), !packed);
    // These two are ASSERTs because the optionals are dereferenced below. A failed ASSERT leaves
    // only this helper, so the calling test goes on to its next layer.
    ASSERT_EQ(layer.qkv_proj.has_value(), packed);
    ASSERT_EQ(layer.gate_up_proj.has_value(), packed);
    EXPECT_TRUE(present(layer.o_proj));
    EXPECT_TRUE(present(layer.down_proj));
    if (packed) {
        // In ggml ne[1] is the row count, and packing stacks q, k and v by rows. A talker layer
        // with 64 query rows and 32 key and value rows gives 64 + 2 * 32 = 128.
        EXPECT_EQ(layer.qkv_proj->weight.tensor->ne[1], q_rows + 2 * kv_rows);
        // Gate and up have equal heights, so 96 rows each become 192.
        EXPECT_EQ(layer.gate_up_proj->weight.tensor->ne[1], 2 * intermediate);
        EXPECT_FALSE(layer.qkv_proj->has_bias);
    } else {
        EXPECT_EQ(layer.q_proj.tensor->ne[1], q_rows);
        EXPECT_EQ(layer.k_proj.tensor->ne[1], kv_rows);
    }
}

// One model shape and runtime setup. The name becomes the test's suffix, so it must be unique and
// use only letters, digits and underscores.
struct LoadCase {
    std::string name;
    std::int64_t code_groups;
    // Compared with the talker's hidden size, this decides whether a projection between the two
    // widths is expected.
    std::int64_t predictor_width;
    bool packed;
    assets::TensorStorageType weight_type;
};

class TalkerWeightsLoadTest : public ::testing::TestWithParam<LoadCase> {};

// The shape settings go into the model before it is written, while packing and weight type are
// runtime settings. The same files can therefore be loaded in either form.
TEST_P(TalkerWeightsLoadTest, LoadsEveryTensorInItsPlace) {
    const LoadCase& c = GetParam();
    // Declared before the runtime, so the directory object outlives everything built from its
    // files.
    TempDirectory dir("qwen3_talker_weights");
    model_writers::Qwen3TTSTinyModel model = tiny_talker_model(c.code_groups);
    model.talker.code_predictor_hidden_size = c.predictor_width;
    TalkerRuntimeSettings settings;
    settings.packed_projections = c.packed;
    settings.weight_type = c.weight_type;
    const auto runtime = make_talker_runtime(write_and_load(dir.path(), model), settings);
    const Qwen3TalkerWeights& w = runtime->weights();
    const Qwen3TTSTalkerConfig& t = runtime->config().talker;

    EXPECT_EQ(w.store->name(), "qwen3_tts.talker.weights");
    EXPECT_TRUE(w.store->uploaded());
    // One code group needs no table or head here: 3 groups give 2 of each, 16 give 15, and 1 gives
    // empty vectors.
    EXPECT_EQ(w.code_predictor_codec_embeddings.size(), static_cast<std::size_t>(c.code_groups - 1));
    EXPECT_EQ(w.code_predictor_lm_heads.size(), static_cast<std::size_t>(c.code_groups - 1));
    // With a talker width of 64, a predictor of width 32 needs the projection and one of width 64
    // must not have it.
    EXPECT_EQ(w.small_to_mtp_projection.has_value(), c.predictor_width != t.hidden_size);
    if (w.small_to_mtp_projection) {
        EXPECT_TRUE(w.small_to_mtp_projection->has_bias);
        // Holds for the q8_0 case too: only the weight is quantized, not its bias.
        EXPECT_EQ(w.small_to_mtp_projection->bias.tensor->type, GGML_TYPE_F32);
    }
    ASSERT_EQ(w.layers.size(), 2u);
    ASSERT_EQ(w.code_predictor_layers.size(), 2u);
    for (const TalkerLayerWeights& layer : w.layers) {
        // Key and value rows are half the query rows because the tiny talker has fewer key/value
        // heads than query heads.
        expect_layer_projections(layer, c.packed, 64, 32, 96);
    }
    for (const TalkerLayerWeights& layer : w.code_predictor_layers) {
        // These numbers stay the same when the predictor is 64 wide: the row counts do not follow
        // predictor_width.
        expect_layer_projections(layer, c.packed, 32, 16, 64);
    }
    // Tables stay as stored; the text projection's biases are F32 whatever the weight type.
    EXPECT_EQ(w.codec_embedding.type, GGML_TYPE_F32);
    // The shape lists the row count first, whereas ggml's ne, used in the helper above, has it at
    // index 1.
    EXPECT_EQ(w.codec_embedding.shape.dims[0], t.vocab_size);
    ASSERT_TRUE(w.text_projection_fc1.bias.has_value());
    EXPECT_EQ(w.text_projection_fc1.bias->type, GGML_TYPE_F32);
    // Unlike the tables, the projection weights and the codec head follow the requested type, so
    // the q8_0 case must see them quantized.
    EXPECT_EQ(w.text_projection_fc2.weight.type,
              c.weight_type == assets::TensorStorageType::q8_0 ? GGML_TYPE_Q8_0 : GGML_TYPE_F32);
    EXPECT_EQ(w.codec_head.tensor->type,
              c.weight_type == assets::TensorStorageType::q8_0 ? GGML_TYPE_Q8_0 : GGML_TYPE_F32);
    // Norms are checked through their value vectors, with one value per hidden unit: 64 for the
    // talker and predictor_width for the predictor.
    EXPECT_EQ(w.norm.values.size(), 64u);
    EXPECT_EQ(w.code_predictor_norm.values.size(), static_cast<std::size_t>(c.predictor_width));
}

// The first case is the baseline. The others change packing, the number of code groups or the
// predictor width, and the q8_0 case builds on the packed one.
INSTANTIATE_TEST_SUITE_P(
    Variants, TalkerWeightsLoadTest,
    ::testing::Values(LoadCase{"separate", 3, 32, false, assets::TensorStorageType::f32},
                      LoadCase{"packed", 3, 32, true, assets::TensorStorageType::f32},
                      LoadCase{"packed_q8_0", 3, 32, true, assets::TensorStorageType::q8_0},
                      LoadCase{"one_code_group", 1, 32, false, assets::TensorStorageType::f32},
                      LoadCase{"sixteen_code_groups", 16, 32, false, assets::TensorStorageType::f32},
                      LoadCase{"predictor_as_wide_as_talker", 3, 64, false, assets::TensorStorageType::f32}),
    [](const ::testing::TestParamInfo<LoadCase>& case_info) { return case_info.param.name; });

// Each setting is read back through its own accessor, so a value dropped or swapped on its way
// into the runtime shows up here.
TEST(TalkerWeightsRuntimeTest, KeepsSettingsAndCreatesBothConstantCaches) {
    TempDirectory dir("qwen3_talker_weights");
    TalkerRuntimeSettings settings;
    settings.kv_cache_alignment = 64;
    settings.kv_cache_type = GGML_TYPE_F16;
    settings.perf_mode = Qwen3TTSPerfMode::flash;
    settings.optimized_kv_writes = true;
    settings.bf16_activations = true;
    settings.threads = 2;
    const auto runtime = make_talker_runtime(write_and_load(dir.path(), tiny_talker_model()), settings);
    EXPECT_EQ(runtime->kv_cache_alignment(), 64);
    EXPECT_EQ(runtime->kv_cache_type(), GGML_TYPE_F16);
    EXPECT_EQ(runtime->perf_mode(), Qwen3TTSPerfMode::flash);
    EXPECT_TRUE(runtime->optimized_kv_writes());
    EXPECT_TRUE(runtime->bf16_activations());
    EXPECT_EQ(runtime->threads(), 2);
    // 32 << 20 is 33554432 bytes, or 32 MiB. This test does not set it, so it checks a default.
    EXPECT_EQ(runtime->graph_arena_bytes(), std::uint64_t{32} << 20);
    // The talker and the code predictor keep separate constant caches, told apart by name.
    EXPECT_EQ(runtime->talker_constants().name(), "qwen3_tts.talker.constants");
    EXPECT_EQ(runtime->code_predictor_constants().name(), "qwen3_tts.talker.code_predictor.constants");
    // On the CPU draws follow the default layout with the device fast path off.
    EXPECT_EQ(runtime->sampling_policy().multiprocessor_count, 1);
    EXPECT_EQ(runtime->sampling_policy().max_threads_per_multiprocessor, 256);
    EXPECT_FALSE(runtime->sampling_policy().cuda_fast_path);
}

// The speech server asks for the "best" back end: the graphs must be built for the back end that
// request chose, or a CPU session would lose the CPU's own paths (the code predictor's chain).
TEST(TalkerWeightsRuntimeTest, BuildsForTheBackEndTheBestRequestChose) {
    TempDirectory dir("qwen3_talker_weights_best");
    TalkerRuntimeSettings settings;
    settings.backend = core::BackendType::best;
    const auto runtime = make_talker_runtime(write_and_load(dir.path(), tiny_talker_model()), settings);
    // "best" is only a request; the runtime must report the concrete type it resolved to, and that
    // type must agree with the back end it really holds.
    EXPECT_NE(runtime->backend_type(), core::BackendType::best);
    EXPECT_EQ(runtime->backend_type(), core::backend_type(runtime->backend()));
    // On a machine where the request picks another back end, the chain check does not apply and is
    // skipped.
    if (runtime->backend_type() == core::BackendType::cpu) {
        EXPECT_TRUE(CodePredictorGraph(runtime).has_chain());
    }
}

// The change may touch the model, the settings or both. The message need only be part of the error
// text.
struct RefusalCase {
    std::string name;
    std::function<void(model_writers::Qwen3TTSTinyModel&, TalkerRuntimeSettings&)> change;
    std::string message;
};

class TalkerWeightsRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(TalkerWeightsRefusalTest, RefusesWithItsMessage) {
    const RefusalCase& c = GetParam();
    TempDirectory dir("qwen3_talker_weights");
    model_writers::Qwen3TTSTinyModel model = tiny_talker_model();
    TalkerRuntimeSettings settings;
    c.change(model, settings);
    // Kept outside the try block: the altered model must still load as assets, so an error thrown
    // here fails the test instead of passing for the runtime's refusal.
    const auto assets = write_and_load(dir.path(), model);
    try {
        make_talker_runtime(assets, settings);
        // FAIL returns from the test, so reaching this line cannot be mistaken for the expected
        // exception.
        FAIL() << "built a runtime";
    } catch (const std::runtime_error& error) {
        EXPECT_THAT(error.what(), HasSubstr(c.message));
    }
}

// The cases for omitted tensors expect the tensor's full name in the error. Leaving out the
// predictor projection is refused only because the tiny model's predictor and talker differ in
// width; with equal widths none would be needed.
INSTANTIATE_TEST_SUITE_P(
    Cases, TalkerWeightsRefusalTest,
    ::testing::Values(
        RefusalCase{"alignment_zero", [](auto&, auto& s) { s.kv_cache_alignment = 0; },
                    "Qwen3 KV cache alignment must be positive"},
        RefusalCase{"bf16_kv_cache", [](auto&, auto& s) { s.kv_cache_type = GGML_TYPE_BF16; },
                    "Qwen3 KV cache type must be f32 or f16"},
        RefusalCase{"no_threads", [](auto&, auto& s) { s.threads = 0; },
                    "Qwen3 talker weights runtime requires positive thread count"},
        RefusalCase{"no_key_value_heads", [](auto& m, auto&) { m.talker.num_key_value_heads = 0; },
                    "Qwen3 talker attention configuration is invalid"},
        RefusalCase{"no_predictor_heads", [](auto& m, auto&) { m.talker.code_predictor_attention_heads = 0; },
                    "Qwen3 talker attention configuration is invalid"},
        RefusalCase{"missing_text_projection_bias",
                    [](auto& m, auto&) { m.omitted_talker_tensors = {"talker.text_projection.linear_fc1.bias"}; },
                    "talker.text_projection.linear_fc1.bias"},
        RefusalCase{
            "missing_predictor_projection",
            [](auto& m, auto&) { m.omitted_talker_tensors = {"talker.code_predictor.small_to_mtp_projection.weight"}; },
            "talker.code_predictor.small_to_mtp_projection.weight"}),
    [](const ::testing::TestParamInfo<RefusalCase>& case_info) { return case_info.param.name; });

// The inner handler compares the whole text, which EXPECT_THROW cannot do by itself.
TEST(TalkerWeightsRuntimeTest, RefusesMissingAssets) {
    EXPECT_THROW(
        {
            try {
                make_talker_runtime(nullptr);
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "Qwen3 talker weights runtime requires assets");
                // Thrown again so that EXPECT_THROW sees the exception; without this it would
                // report that nothing was thrown.
                throw;
            }
        },
        std::runtime_error);
}

// Generation suppresses the top 1024 ids except EOS and EOS itself at the first two steps, so
// a vocabulary of 1024 ids or fewer would leave the first draws without a finite logit.
TEST(TalkerWeightsRuntimeTest, RefusesAVocabularyInsideTheSuppressedBand) {
    TempDirectory dir("qwen3_talker_weights");
    const auto loaded = write_and_load(dir.path(), tiny_talker_model());
    // The edit is made on a copy of the loaded assets, after loading. It is therefore the
    // runtime's own check that must refuse the size, not the loader's.
    auto assets = std::make_shared<Qwen3TTSAssets>(*loaded);
    assets->config.talker.vocab_size = 1024;
    try {
        make_talker_runtime(assets);
        FAIL() << "built a runtime";
    } catch (const std::runtime_error& error) {
        EXPECT_THAT(error.what(), HasSubstr("1024"));
    }
}

}  // namespace
}  // namespace engine::models::qwen3_tts
