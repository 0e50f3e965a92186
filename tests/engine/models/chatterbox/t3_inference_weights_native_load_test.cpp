#include "engine/models/chatterbox/t3_inference_weights.h"

#include <gtest/gtest.h>

#include "tests/engine/models/chatterbox/t3_formula_source.h"

namespace {

using chatterbox_test::T3FormulaSource;
using engine::assets::TensorStorageType;
using engine::models::chatterbox::load_t3_inference_weights;

// A full-size checkpoint stored mostly in q8_0, loaded with nothing requested: every tensor keeps
// its stored type, including those a quantised request would turn into f32.
TEST(T3InferenceWeightsNativeLoad, StoredTypesPassThrough) {
    const engine::core::ExecutionContext context{engine::core::BackendConfig{}};
    T3FormulaSource source(T3FormulaSource::Layout{});
    source.store_matrices_as("Q8_0");
    source.set_dtype("cond_enc.spkr_enc.weight", "F16");
    source.set_dtype("cond_enc.emotion_adv_fc.weight", "F16");
    source.set_dtype("cond_enc.spkr_enc.bias", "F16");
    source.set_dtype("speech_pos_emb.emb.weight", "BF16");
    const auto weights = load_t3_inference_weights(source, context, TensorStorageType::native, false);

    EXPECT_EQ(weights->spkr_enc_weight.type, GGML_TYPE_F16);
    EXPECT_EQ(weights->emotion_adv_fc_weight.type, GGML_TYPE_F16);
    EXPECT_EQ(weights->speech_pos_emb_weight.type, GGML_TYPE_BF16);
    EXPECT_EQ(weights->perceiver_to_q_weight.type, GGML_TYPE_Q8_0);
    // Biases and norms are f32 whatever was stored.
    EXPECT_EQ(weights->spkr_enc_bias.type, GGML_TYPE_F32);
    // The gate and up rows, stacked into one weight, keep the type too.
    EXPECT_EQ(weights->layers[0].gate_up_proj.type, GGML_TYPE_Q8_0);
    EXPECT_EQ(weights->layers[0].gate_up_proj.shape.dims[0], 2 * 4096);
    EXPECT_EQ(weights->layers[0].input_layernorm.value.type, GGML_TYPE_F32);
    EXPECT_TRUE(weights->speech_head.host_values.empty());
    EXPECT_EQ(weights->layers[29].input_layernorm.host_values.size(), 1024u);
}

}  // namespace
