/*
 * Loads a full-size T3 from a source that computes its tensor values by formula, asks for q8_0,
 * and checks the sizes, the type each tensor ends up with and the peak memory. Since the values
 * follow from tensor name and index, loaded numbers can be compared without a checkpoint on disk.
 */
#include "engine/models/chatterbox/t3_inference_weights.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "engine/core/tensor_transfer.h"
#include "tests/support/resident_size_bound.h"
#include "tests/engine/models/chatterbox/t3_formula_source.h"

namespace {

using chatterbox_test::T3FormulaSource;
using engine::assets::TensorStorageType;
using engine::models::chatterbox::load_t3_inference_weights;
using engine::models::chatterbox::T3InferenceWeights;

// Full-size loads of about half a billion parameters; one process, so the peak RSS is this load's.
TEST(T3InferenceWeightsFullLoad, Q8_0WithLargerVocabulary) {
    // The weights keep a pointer to this context, so it is declared first and outlives them.
    const engine::core::ExecutionContext context{engine::core::BackendConfig{}};
    T3FormulaSource::Layout layout;
    layout.text_vocab = 2454;
    const T3FormulaSource source(layout);
    const auto weights = load_t3_inference_weights(source, context, TensorStorageType::q8_0, false);

    EXPECT_EQ(weights->hidden_size, 1024);
    EXPECT_EQ(weights->speaker_embed_size, 256);
    EXPECT_EQ(weights->num_heads, 16);
    EXPECT_EQ(weights->perceiver_heads, 4);
    EXPECT_EQ(weights->perceiver_queries, 32);
    EXPECT_EQ(weights->intermediate_size, 4096);
    EXPECT_EQ(weights->text_vocab_size, 2454);
    EXPECT_EQ(weights->speech_vocab_size, 8194);
    EXPECT_EQ(weights->max_text_positions, 2050);
    EXPECT_EQ(weights->max_speech_positions, 4100);

    // Host tensors: matrices with whole 32-value rows stay q8_0, the one-column emotion weight
    // and every bias fall back to f32.
    EXPECT_EQ(weights->spkr_enc_weight.type, GGML_TYPE_Q8_0);
    EXPECT_EQ(weights->emotion_adv_fc_weight.type, GGML_TYPE_F32);
    EXPECT_EQ(weights->spkr_enc_bias.type, GGML_TYPE_F32);
    EXPECT_EQ(weights->perceiver_pre_attention_query.type, GGML_TYPE_Q8_0);
    EXPECT_EQ(weights->text_emb_weight.type, GGML_TYPE_Q8_0);
    EXPECT_EQ(weights->text_emb_weight.shape.dims[0], 2454);

    ASSERT_EQ(weights->layers.size(), 30u);
    const T3InferenceWeights::TransformerLayer& last = weights->layers.back();
    // The query, key and value rows, stacked into one weight, in the requested type.
    EXPECT_EQ(last.qkv_proj.type, GGML_TYPE_Q8_0);
    // Three blocks of 1024 rows make 3072. The separate value projection then has no tensor of its
    // own.
    EXPECT_EQ(last.qkv_proj.shape.dims[0], 3072);
    EXPECT_FALSE(last.v_proj.value.valid());
    EXPECT_EQ(last.down_proj.value.shape.dims[1], 4096);
    EXPECT_EQ(last.input_layernorm.value.type, GGML_TYPE_F32);
    // Projections leave no host copy behind, which helps the memory bound below; the small norms
    // do keep theirs.
    EXPECT_TRUE(last.q_proj.host_values.empty());
    ASSERT_EQ(last.post_attention_layernorm.host_values.size(), 1024u);
    EXPECT_EQ(last.post_attention_layernorm.host_values[5],
              T3FormulaSource::value("tfmr.layers.29.post_attention_layernorm.weight", 5));
    EXPECT_EQ(weights->text_head.value.shape.dims[0], 2454);
    EXPECT_TRUE(weights->store->uploaded());
    EXPECT_EQ(weights->context, &context);

    std::vector<float> factors;
    engine::core::read_tensor_f32_into(weights->rope_freq_factors.tensor, factors);
    // A head is 1024 / 16 = 64 wide, and each pair of columns has one factor, which gives 32.
    ASSERT_EQ(factors.size(), 32u);
    EXPECT_EQ(factors.front(), 1.0f);
    EXPECT_EQ(factors.back(), 8.0f);
    std::vector<float> norm;
    engine::core::read_tensor_f32_into(weights->norm.tensor, norm);
    EXPECT_EQ(norm, weights->norm_weight);

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux reports ru_maxrss in KiB, so 524288 would become 0.5 here.
    const double peak_gb = static_cast<double>(usage.ru_maxrss) / (1024.0 * 1024.0);
    RecordProperty("peak_rss_gb", std::to_string(peak_gb));
    if (test_support::k_resident_size_is_bounded) {
        // At 34 bytes for 32 values, half a billion parameters take about 0.53 GB in q8_0 but 2 GB
        // in f32. Holding the whole model as floats at any moment would break the limit.
        EXPECT_LT(peak_gb, 0.8) << "peak RSS " << peak_gb << " GB";
    }
}

}  // namespace
