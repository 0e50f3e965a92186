/*
 * Checks the rope frequency factors against their formula, and the errors of the weight loader for
 * checkpoints of the wrong shape. The malformed checkpoints are formula sources with one thing
 * changed each, and the exact message shows which tensor the loader stopped at.
 */
#include "engine/models/chatterbox/t3_inference_weights.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/core/tensor_transfer.h"
#include "tests/engine/io/error_message.h"
#include "tests/engine/models/chatterbox/t3_formula_source.h"

namespace {

using chatterbox_test::T3FormulaSource;
using engine::assets::TensorStorageType;
using engine::models::chatterbox::load_t3_inference_weights;
using engine::models::chatterbox::t3_rope_frequency_factors;
using io_test::error_of;

const engine::core::ExecutionContext& cpu_context() {
    // Lives until the process ends, so a load can refer to it at any time.
    static const engine::core::ExecutionContext context{engine::core::BackendConfig{}};
    return context;
}

TEST(T3RopeFactors, ShortWavelengthsKeptLongOnesScaled) {
    const std::vector<float> factors = t3_rope_frequency_factors(64);
    // A head width of 64 has 64 / 2 = 32 frequencies.
    ASSERT_EQ(factors.size(), 32u);
    EXPECT_EQ(factors.front(), 1.0f);
    EXPECT_EQ(factors.back(), 8.0f);
    // Wavelength 2π·500000^(2j/64) grows with j, so the factors never fall, and the blended
    // band between 2048 and 8192 stays between the two ends.
    for (std::size_t j = 1; j < factors.size(); ++j) {
        EXPECT_GE(factors[j], factors[j - 1]) << j;
        EXPECT_GE(factors[j], 1.0f);
        EXPECT_LE(factors[j], 8.0f);
    }
    // Wavelength 2π·500000^(2j/64): j = 14 ≈ 1957 (kept), j = 15 ≈ 2948 and j = 17 ≈ 6695
    // (blended), j = 18 ≈ 10089 (scaled by 8).
    EXPECT_EQ(factors[14], 1.0f);
    EXPECT_GT(factors[15], 1.0f);
    EXPECT_LT(factors[17], 8.0f);
    EXPECT_GT(factors[17], factors[15]);
    EXPECT_EQ(factors[18], 8.0f);
    // At j = 16 (w ≈ 4442.9) the blend is 1 / (s + (1 - s) / 8) with s = (8192 / w - 1) / 3.
    const double w = 2.0 * 3.14159265358979323846 * std::pow(500000.0, 32.0 / 64.0);
    // s runs from 1 at a wavelength of 2048, where 8192 / 2048 - 1 = 3, down to 0 at 8192, so the
    // blend meets the factors 1 and 8 at its ends. Here s ≈ 0.281 and the factor is about 2.695.
    const double s = (8192.0 / w - 1.0) / 3.0;
    EXPECT_NEAR(factors[16], 1.0 / (s + (1.0 - s) / 8.0), 1e-6);
}

// These fail while host tensors are read, before the store allocates or uploads anything.
TEST(T3InferenceWeightsLoad, MalformedCheckpointsFailEarly) {
    T3FormulaSource::Layout narrow;
    narrow.width = 1000;
    EXPECT_EQ(error_of([&] { load_t3_inference_weights(T3FormulaSource(narrow), cpu_context(), TensorStorageType::f32, false); }),
              "tensor shape mismatch for cond_enc.spkr_enc.weight");

    T3FormulaSource::Layout short_stack;
    // Layers count from 0, so 29 of them end at index 28 and layer 29 is the first one not found.
    short_stack.layers = 29;
    EXPECT_EQ(error_of([&] {
                  load_t3_inference_weights(T3FormulaSource(short_stack), cpu_context(), TensorStorageType::f32, false);
              }),
              "missing tensor: tfmr.layers.29.input_layernorm.weight");

    T3FormulaSource flat_embedding(T3FormulaSource::Layout{});
    flat_embedding.add("text_emb.weight", {704});
    EXPECT_EQ(error_of([&] { load_t3_inference_weights(flat_embedding, cpu_context(), TensorStorageType::f32, false); }),
              "T3 tensor has too few dimensions: text_emb.weight");

    T3FormulaSource flat_query(T3FormulaSource::Layout{});
    // 32768 is 32 * 1024, the right number of values, so only the missing dimensions can be the
    // reason for the error.
    flat_query.add("cond_enc.perceiver.pre_attention_query", {32768});
    EXPECT_EQ(error_of([&] { load_t3_inference_weights(flat_query, cpu_context(), TensorStorageType::f32, false); }),
              "T3 tensor has too few dimensions: cond_enc.perceiver.pre_attention_query");

    T3FormulaSource::Layout tiny;
    // Without layers the error names the gate weight, not the input norm as for layer 29: the
    // loader looks at the gate of layer 0 before it reads the layers one by one.
    tiny.layers = 0;
    EXPECT_EQ(error_of([&] { load_t3_inference_weights(T3FormulaSource(tiny), cpu_context(), TensorStorageType::f32, false); }),
              "missing tensor: tfmr.layers.0.mlp.gate_proj.weight");
}

}  // namespace
