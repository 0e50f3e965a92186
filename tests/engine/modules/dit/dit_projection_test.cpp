#include "engine/modules/dit/dit_projection.h"

#include <gtest/gtest.h>

#include "tests/engine/modules/module_test_support.h"

namespace engine::modules {
namespace {

using core::BackendType;
using namespace testing;

// What a DiT projection feeds the product on each back end, checked by its nodes: in the BF16
// numerics mode with BF16 handling, F32 weights become BF16, quantised ones stay and take
// BF16-rounded F32 activations (with the kernel hint on Vulkan), CUDA reads F32 activations, Metal
// rounds them, every other back end casts them.
TEST(DitProjectionTest, Bf16HandlingByBackEndAndWeightType) {
    struct Case {
        const char* name;
        BackendType backend;
        ggml_type weight_type;
        std::int32_t precision_mode;
        bool handling;
        ggml_type weight_operand;
        ggml_type input_operand;
        std::size_t rounds;
        std::int32_t hint;
    };
    const ggml_type bf = GGML_TYPE_BF16;
    const ggml_type f32 = GGML_TYPE_F32;
    const ggml_type q8 = GGML_TYPE_Q8_0;
    const Case cases[] = {
        {"cpu f32", BackendType::cpu, f32, 1, true, bf, bf, 0, 0},
        {"cpu bf16", BackendType::cpu, bf, 1, true, bf, bf, 0, 0},
        {"cuda f32", BackendType::cuda, f32, 1, true, bf, f32, 0, 0},
        {"metal f32", BackendType::metal, f32, 1, true, bf, f32, 1, 0},
        {"vulkan f32", BackendType::vulkan, f32, 1, true, bf, bf, 0, 0},
        {"cpu q8_0", BackendType::cpu, q8, 1, true, q8, f32, 1, 0},
        {"metal q8_0", BackendType::metal, q8, 1, true, q8, f32, 1, 0},
        {"vulkan q8_0", BackendType::vulkan, q8, 1, true, q8, f32, 1, 4},
        {"cpu f32 without handling", BackendType::cpu, f32, 1, false, f32, f32, 0, 0},
        {"vulkan q8_0 without handling", BackendType::vulkan, q8, 1, false, q8, f32, 0, 0},
        {"cpu f32, plain numerics", BackendType::cpu, f32, 0, true, f32, f32, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModuleGraph graph(c.backend);
        DitConfig config;
        config.precision_mode = c.precision_mode;
        config.matmul_precision = GGML_PREC_F32;
        const TensorValue input = graph.input(TensorShape::from_dims({2, 3, 64}), normal_values(2 * 3 * 64, 1));
        LinearWeights weights;
        weights.weight = core::make_tensor(graph.context(), c.weight_type, TensorShape::from_dims({32, 64}));
        weights.bias = core::make_tensor(graph.context(), f32, TensorShape::from_dims({32}));
        weights.has_bias = true;
        const TensorValue out = dit_graph::project(graph.context(), input, weights, config, c.handling);
        EXPECT_EQ(out.shape, TensorShape::from_dims({2, 3, 32}));
        const auto products = nodes_with_op(out, GGML_OP_MUL_MAT);
        ASSERT_EQ(products.size(), 1u);
        EXPECT_EQ(products[0]->src[0]->type, c.weight_operand);
        EXPECT_EQ(products[0]->src[1]->type, c.input_operand);
        EXPECT_EQ(op_param(products[0], 0), GGML_PREC_F32);
        EXPECT_EQ(op_param(products[0], 1), c.hint);
        EXPECT_EQ(nodes_with_unary(out, GGML_UNARY_OP_ROUND_BF16).size(), c.rounds);
        EXPECT_EQ(nodes_with_op(out, GGML_OP_ADD).size(), 1u);
    }
}

// The entries run in order with SiLU or GELU between them and none after the last.
TEST(DitProjectionTest, MlpActivationsSitBetweenTheEntries) {
    for (const auto activation : {DitEmbeddingActivation::silu, DitEmbeddingActivation::gelu}) {
        ModuleGraph graph;
        DitConfig config;
        config.gelu_approximation = 0;
        const TensorValue input = graph.input(TensorShape::from_dims({2, 3}), {0.5f, -1.0f, 2.0f, 0.0f, 1.5f, -0.5f});
        // Entry 0 doubles and swaps the two first features; entry 1 sums everything.
        const TensorValue w0 = graph.input(TensorShape::from_dims({2, 3}), {0, 2, 0, 2, 0, 0});
        const TensorValue w1 = graph.input(TensorShape::from_dims({1, 2}), {1, 1});
        const TensorValue out =
            dit_graph::mlp(graph.context(), input, {{w0, {}, false}, {w1, {}, false}}, config, false, activation);
        const auto act = [&](double x) {
            return activation == DitEmbeddingActivation::silu ? x / (1.0 + std::exp(-x))
                                                              : 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0)));
        };
        const std::vector<float> values = graph.compute(out);
        ASSERT_EQ(values.size(), 2u);
        EXPECT_NEAR(values[0], act(-2.0) + act(1.0), 1e-5);
        EXPECT_NEAR(values[1], act(3.0) + act(0.0), 1e-5);
        EXPECT_EQ(dit_graph::mlp(graph.context(), input, {}, config, false, activation).tensor, input.tensor);
    }
}

}  // namespace
}  // namespace engine::modules
