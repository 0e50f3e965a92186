/*
 * Builds feed-forward blocks into small ggml graphs and checks them either by computing the graph
 * and comparing with stored outputs, or by walking its nodes and checking operations and tensor
 * types. The numeric tests take input, weights and expected output from a fixture case, so the
 * sizes in their configurations have to agree with the tensors stored there. The tests that loop
 * over back ends build with weights that hold no values and stop before computing anything.
 * Refusals are checked by the text of the error, which makes the messages part of the tested
 * behaviour.
 */
#include "engine/modules/feedforward/feed_forward_modules.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/engine/modules/fixture_weights.h"
#include "tests/engine/modules/module_test_support.h"

namespace engine::modules {
namespace {

using core::BackendType;
using namespace testing;

const Fixture& fixture() { return fixture_file("feedforward.json"); }

// The sizes belong to the tensors of the "feed_forward" case and can only change together with
// them. Activation 0 selects GELU, 1 ReLU and 2 squared ReLU, while 3 is refused by this block.
// With GELU, approximation 0 goes with "output_gelu" and 1 with "output_gelu_tanh".
FeedForwardConfig plain_config(std::int32_t activation, std::int32_t gelu_approximation = 0) {
    return {.hidden_size = 6,
            .intermediate_size = 10,
            .use_bias = true,
            .gelu_approximation = gelu_approximation,
            .activation = activation};
}

// The braces fill the struct by position: first the projection from 6 to 10, then the one from 10
// back to 6. The tensors become inputs of the given graph, so each graph needs a call of its own.
FeedForwardWeights plain_weights(ModuleGraph& graph) {
    return {fixture_linear(fixture(), graph, "feed_forward", "up"),
            fixture_linear(fixture(), graph, "feed_forward", "down")};
}

TEST(FeedForwardModulesTest, PlainBlocksMatchNumpy) {
    struct Case {
        // Key of the expected tensor inside the fixture case; it also labels the trace when a case
        // fails.
        const char* expected;
        FeedForwardConfig config;
        bool gelu_block;
    };
    // The GELU block is given approximation 0 and still has to reproduce the tanh output, whereas
    // the plain block with the same configuration has to give "output_gelu".
    const Case cases[] = {
        {"output_gelu", plain_config(0, 0), false},
        {"output_gelu_tanh", plain_config(0, 1), false},
        // The GELU block uses the tanh form whatever its configuration says.
        {"output_gelu_tanh", plain_config(0, 0), true},
        {"output_relu", plain_config(1), false},
        {"output_relu_squared", plain_config(2), false},
    };
    for (const auto& [expected, config, gelu_block] : cases) {
        SCOPED_TRACE(std::string(expected) + (gelu_block ? " gelu block" : ""));
        // Input, weights and result nodes all live in this graph, so a new one per case keeps the
        // cases independent.
        ModuleGraph graph;
        const TensorValue input = fixture().input(graph, "feed_forward", "input");
        const FeedForwardWeights weights = plain_weights(graph);
        // Both modules accept the same configuration and weight types, which is what lets one
        // table drive them.
        const TensorValue out = gelu_block ? FeedForwardGeluModule(config).build(graph.context(), input, weights)
                                           : FeedForwardModule(config).build(graph.context(), input, weights);
        // The second projection returns to the hidden size, so the output must have the shape of
        // the input.
        expect_consistent(out, input.shape, GGML_TYPE_F32);
        expect_close(graph.compute(out), fixture().expected("feed_forward", expected));
    }
}

// On the CPU the emulation casts the F32 weights and the activations to BF16 and computes there.
TEST(FeedForwardModulesTest, Bf16EmulationCastsWeightsAndActivationsOnTheCpu) {
    ModuleGraph graph;
    // The configuration differs from the plain GELU case only in the low precision switch set
    // below, so a changed result comes from that switch alone.
    FeedForwardConfig config = plain_config(0);
    config.low_precision_compute = 1;
    const TensorValue input = fixture().input(graph, "feed_forward", "input");
    const TensorValue out = FeedForwardModule(config).build(graph.context(), input, plain_weights(graph));
    expect_consistent(out, input.shape, GGML_TYPE_F32);
    // The products are found by walking back from the output, so only nodes that the result
    // depends on are seen.
    const auto products = nodes_with_op(out, GGML_OP_MUL_MAT);
    // One product per projection. The assertion stops the test here, since the loop below would
    // pass without checking anything if no product were found.
    ASSERT_EQ(products.size(), 2u);
    for (const ggml_tensor* product : products) {
        // In a ggml matrix product src[0] is the weight matrix and src[1] the activations; both
        // must arrive as BF16.
        EXPECT_EQ(product->src[0]->type, GGML_TYPE_BF16);
        EXPECT_EQ(product->src[1]->type, GGML_TYPE_BF16);
        // Parameter 1 is what the back end table further down calls the hint, and this path leaves
        // it at zero.
        EXPECT_EQ(op_param(product, 1), 0);
    }
    // The expected values are a separate fixture entry, because rounding to BF16 moves the result
    // away from "output_gelu".
    expect_close(graph.compute(out), fixture().expected("feed_forward", "output_gelu_bf16"));
}

// The lowerings other back ends would run, checked by the nodes they consist of.
TEST(FeedForwardModulesTest, LowPrecisionLoweringsByBackEnd) {
    // One row gives a back end, a weight type and a precision, followed by the node types that
    // combination has to produce. Both projections of the block are held to the same row.
    struct Case {
        const char* name;
        BackendType backend;
        ggml_type weight_type;
        // Requested projection precision, where 0 is the default.
        std::int32_t precision;
        ggml_type product_type;    // the product's result
        ggml_type weight_operand;  // what the product reads as weights
        ggml_type input_operand;
        // Number of ROUND_BF16 nodes in the whole graph, not per product. The value 2 therefore
        // goes with the two projections of the block.
        std::size_t bf16_rounds;
        // Expected value of parameter 1 of the product. It is non-zero only for quantised weights
        // on Vulkan; the same weights on the CPU keep 0.
        std::int32_t hint;
    };
    // The rows pair up so that one property changes at a time. F16 weights on CUDA stay F16 at
    // default precision but become BF16 once F32 precision is requested. F32 weights become BF16
    // on CUDA, Metal and Vulkan alike, yet only Vulkan also reads its input as BF16, and only
    // Metal adds rounding nodes. Q8_0 weights keep their type on both back ends tested.
    const Case cases[] = {
        {"cuda f16", BackendType::cuda, GGML_TYPE_F16, 0, GGML_TYPE_F16, GGML_TYPE_F16, GGML_TYPE_F16, 0, 0},
        // Any precision other than the default leaves the F16 path for the BF16 emulation.
        {"cuda f16 precise", BackendType::cuda, GGML_TYPE_F16, GGML_PREC_F32, GGML_TYPE_F32, GGML_TYPE_BF16,
         GGML_TYPE_F32, 0, 0},
        {"cuda f32", BackendType::cuda, GGML_TYPE_F32, 0, GGML_TYPE_F32, GGML_TYPE_BF16, GGML_TYPE_F32, 0, 0},
        {"metal f32", BackendType::metal, GGML_TYPE_F32, 0, GGML_TYPE_F32, GGML_TYPE_BF16, GGML_TYPE_F32, 2, 0},
        {"vulkan f32", BackendType::vulkan, GGML_TYPE_F32, 0, GGML_TYPE_F32, GGML_TYPE_BF16, GGML_TYPE_BF16, 0, 0},
        {"vulkan q8_0", BackendType::vulkan, GGML_TYPE_Q8_0, 0, GGML_TYPE_F32, GGML_TYPE_Q8_0, GGML_TYPE_F32, 2, 4},
        {"cpu q8_0", BackendType::cpu, GGML_TYPE_Q8_0, 0, GGML_TYPE_F32, GGML_TYPE_Q8_0, GGML_TYPE_F32, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The back end decides which nodes the module emits. The test never computes the graph, so
        // it only looks at what was built.
        ModuleGraph graph(c.backend);
        // Q8_0 stores a row in blocks of 32 values, so both sizes have to be multiples of 32. The
        // sizes 64 and 32 meet that, which the fixture's 6 and 10 would not.
        FeedForwardConfig config{.hidden_size = 64,
                                 .intermediate_size = 32,
                                 .use_bias = false,
                                 .projection_precision = c.precision,
                                 .activation = 1,
                                 .low_precision_compute = 1};
        const TensorValue input = graph.input(TensorShape::from_dims({3, 64}), normal_values(3 * 64, 1));
        // Weight shapes are written as output by input: {32, 64} maps 64 to 32 and {64, 32} maps
        // back. The tensors are created with a type and shape but never filled, and the trailing
        // empty value and false mean no bias, in line with use_bias.
        const FeedForwardWeights weights{
            {core::make_tensor(graph.context(), c.weight_type, TensorShape::from_dims({32, 64})), {}, false},
            {core::make_tensor(graph.context(), c.weight_type, TensorShape::from_dims({64, 32})), {}, false}};
        const TensorValue out = FeedForwardModule(config).build(graph.context(), input, weights);
        // The wrapper carries its own type next to the tensor's, and both must say F32. In the
        // "cuda f16" row the products are F16, so the block has to convert back before it returns.
        EXPECT_EQ(out.type, GGML_TYPE_F32);
        EXPECT_EQ(out.tensor->type, GGML_TYPE_F32);
        const auto products = nodes_with_op(out, GGML_OP_MUL_MAT);
        // One product for each projection, so an extra or missing product stops the test before
        // the types are compared.
        ASSERT_EQ(products.size(), 2u);
        for (const ggml_tensor* product : products) {
            EXPECT_EQ(product->type, c.product_type);
            EXPECT_EQ(product->src[0]->type, c.weight_operand);
            EXPECT_EQ(product->src[1]->type, c.input_operand);
            EXPECT_EQ(op_param(product, 1), c.hint);
        }
        // Counted over the whole graph, outside the loop over products, because the rounding steps
        // are nodes of their own.
        EXPECT_EQ(nodes_with_unary(out, GGML_UNARY_OP_ROUND_BF16).size(), c.bf16_rounds);
    }
}

// Sizes for the "gated_feed_forward" case, which uses 8 intermediate channels and not the 10 of
// the plain case. The activation numbers differ from the plain block too: here 1 is SiLU and 3
// means no activation.
GatedFeedForwardConfig gated_config(std::int32_t activation, bool use_bias = true) {
    return {.hidden_size = 6, .intermediate_size = 8, .use_bias = use_bias, .activation = activation};
}

// Fills either gate_up or the pair gate and up, and leaves the other members as constructed. The
// down projection is needed in both layouts.
GatedFeedForwardWeights gated_weights(ModuleGraph& graph, bool fused) {
    const std::string name = "gated_feed_forward";
    GatedFeedForwardWeights weights;
    weights.down = fixture_linear(fixture(), graph, name, "down");
    if (fused) {
        // The fused weight's bias stands for the separate ones.
        weights.gate_up = fixture_linear(fixture(), graph, name, "gate_up");
    } else {
        weights.gate = fixture_linear(fixture(), graph, name, "gate");
        weights.up = fixture_linear(fixture(), graph, name, "up");
    }
    return weights;
}

// Runs the separate and the fused layout against the same expected output, so the two ways of
// storing the weights must give the same result.
TEST(FeedForwardModulesTest, GatedBlocksMatchNumpy) {
    struct Case {
        const char* expected;
        std::int32_t activation;
        bool fused;
    };
    // The fixture key does not mention the layout, so "output_silu" and "output_gelu" appear
    // twice. The case without activation is run with separate weights only.
    const Case cases[] = {
        {"output_silu", 1, false}, {"output_silu", 1, true},  {"output_gelu", 0, false},
        {"output_gelu", 0, true},  {"output_none", 3, false},
    };
    for (const auto& [expected, activation, fused] : cases) {
        SCOPED_TRACE(std::string(expected) + (fused ? " fused" : ""));
        ModuleGraph graph;
        const TensorValue input = fixture().input(graph, "gated_feed_forward", "input");
        const TensorValue out =
            GatedFeedForwardModule(gated_config(activation)).build(graph.context(), input, gated_weights(graph, fused));
        expect_consistent(out, input.shape, GGML_TYPE_F32);
        expect_close(graph.compute(out), fixture().expected("gated_feed_forward", expected));
    }
}

// Built for CUDA; the packed product is computed as a plain one on the CPU.
TEST(FeedForwardModulesTest, GatedBlockPacksProjectionsWhereTheKernelApplies) {
    // A row describes one block and how many of its products have to use the packed kernel.
    struct Case {
        const char* name;
        BackendType backend;
        // Width of the gate and of the up projection; the fused weight has twice as many rows, 96
        // for 48 and 128 for 64.
        std::int64_t intermediate;
        bool fused;
        bool allow;
        ggml_type type;
        // Packed products expected. For fused rows this counts the gate_up projection alone, as
        // the down projection is added further below.
        std::size_t packed;
    };
    // The first row packs gate, up and down. The next three each change one thing, the permission,
    // the back end or the weight type, and each change alone brings the count to zero. The fused
    // rows bracket a width limit: 96 output rows are not packed, 128 are.
    const Case cases[] = {
        {"separate", BackendType::cuda, 2816, false, true, GGML_TYPE_F16, 3},
        {"not allowed", BackendType::cuda, 2816, false, false, GGML_TYPE_F16, 0},
        {"cpu", BackendType::cpu, 2816, false, true, GGML_TYPE_F16, 0},
        {"quantised", BackendType::cuda, 2816, false, true, GGML_TYPE_Q8_0, 0},
        {"fused 96 wide", BackendType::cuda, 48, true, true, GGML_TYPE_F16, 0},  // down (48 -> 1024) still packs
        {"fused 128 wide", BackendType::cuda, 64, true, true, GGML_TYPE_F16, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModuleGraph graph(c.backend);
        // Creates a weight without values or bias. Rows are the output size and columns the input
        // size, so weight(1024, 2816) maps 2816 to 1024. The captured case gives the type, which
        // is how one row switches all projections to Q8_0.
        auto weight = [&](std::int64_t rows, std::int64_t columns) {
            return LinearWeights{
                core::make_tensor(graph.context(), c.type, TensorShape::from_dims({rows, columns})), {}, false};
        };
        GatedFeedForwardWeights weights;
        weights.down = weight(1024, c.intermediate);
        if (c.fused) {
            // Gate and up share one matrix with the gate and up rows together, hence the factor 2.
            weights.gate_up = weight(2 * c.intermediate, 1024);
        } else {
            weights.gate = weight(c.intermediate, 1024);
            weights.up = weight(c.intermediate, 1024);
        }
        GatedFeedForwardConfig config{.hidden_size = 1024,
                                      .intermediate_size = c.intermediate,
                                      .use_bias = false,
                                      .activation = 1,
                                      .auto_projection_precision = true,
                                      .allow_fast_packed_projection = c.allow};
        // Left without values, because the test only looks at nodes.
        const TensorValue input = core::make_tensor(graph.context(), GGML_TYPE_F32, TensorShape::from_dims({2, 1024}));
        const TensorValue out = GatedFeedForwardModule(config).build(graph.context(), input, weights);
        expect_consistent(out, input.shape, GGML_TYPE_F32);
        const auto packed = nodes_with_op(out, GGML_OP_MUL_MAT_PACK4);
        // Adds the down projection for fused blocks on CUDA with packing allowed. "fused 96 wide"
        // thus expects 0 + 1 = 1 packed product and "fused 128 wide" 1 + 1 = 2, while "separate"
        // already counts it and stays at 3.
        const std::size_t down_packs = c.fused && c.allow && c.backend == BackendType::cuda ? 1 : 0;
        EXPECT_EQ(packed.size(), c.packed + down_packs);
        // Automatic precision: F32 products for unquantised weights, the default for quantised ones.
        for (const ggml_tensor* product : nodes_with_op(out, GGML_OP_MUL_MAT)) {
            // Parameter 0 of a product is its precision. Packed products are a different operation
            // and do not show up here, so the loop has nothing to check for "separate".
            EXPECT_EQ(op_param(product, 0), c.type == GGML_TYPE_Q8_0 ? GGML_PREC_DEFAULT : GGML_PREC_F32);
        }
    }
}

TEST(FeedForwardModulesTest, BiasAndConfigurationRefusals) {
    ModuleGraph graph;
    const TensorValue input = fixture().input(graph, "feed_forward", "input");
    FeedForwardWeights plain = plain_weights(graph);
    // Clears only the flag and leaves the bias tensor in place, so the refusal has to come from
    // has_bias.
    plain.down.has_bias = false;
    expect_error([&] { FeedForwardModule(plain_config(0)).build(graph.context(), input, plain); },
                 "FeedForward biases are required when use_bias is true");
    // Activation 3 is valid for the gated block but not for this one.
    expect_error([&] { FeedForwardModule(plain_config(3)).build(graph.context(), input, plain_weights(graph)); },
                 "Unsupported feed-forward activation");
    GatedFeedForwardWeights gated = gated_weights(graph, false);
    gated.down.has_bias = false;
    expect_error([&] { GatedFeedForwardModule(gated_config(1)).build(graph.context(), input, gated); },
                 "GatedFeedForward biases are required when use_bias is true");
    // Loads the weights again so that the down bias is back and the missing up bias is the only
    // reason left to refuse.
    gated = gated_weights(graph, false);
    gated.up.has_bias = false;
    expect_error([&] { GatedFeedForwardModule(gated_config(1)).build(graph.context(), input, gated); },
                 "GatedFeedForward biases are required when use_bias is true");

    // These calls only construct a module, so invalid sizes must be refused before any graph or
    // weights are involved. Zero and negative values are both covered, and the message names the
    // configuration type as well as the field.
    const std::pair<std::function<void()>, const char*> constructors[] = {
        {[] { FeedForwardModule({.hidden_size = 0, .intermediate_size = 4}); },
         "FeedForwardConfig.hidden_size must be positive"},
        {[] { FeedForwardModule({.hidden_size = 4, .intermediate_size = 0}); },
         "FeedForwardConfig.intermediate_size must be positive"},
        {[] { FeedForwardGeluModule({.hidden_size = 0, .intermediate_size = 4}); },
         "FeedForwardGeluConfig.hidden_size must be positive"},
        {[] { FeedForwardGeluModule({.hidden_size = 4, .intermediate_size = -1}); },
         "FeedForwardGeluConfig.intermediate_size must be positive"},
        {[] { GatedFeedForwardModule({.hidden_size = 0, .intermediate_size = 4}); },
         "GatedFeedForwardConfig.hidden_size must be positive"},
        {[] { GatedFeedForwardModule({.hidden_size = 4, .intermediate_size = 0}); },
         "GatedFeedForwardConfig.intermediate_size must be positive"},
        {[] { ConvFeedForwardModule({.hidden_size = 0, .intermediate_size = 4, .kernel_size = 3}); },
         "ConvFeedForwardConfig.hidden_size must be positive"},
        {[] { ConvFeedForwardModule({.hidden_size = 4, .intermediate_size = 0, .kernel_size = 3}); },
         "ConvFeedForwardConfig.intermediate_size must be positive"},
        {[] { ConvFeedForwardModule({.hidden_size = 4, .intermediate_size = 4, .kernel_size = 0}); },
         "ConvFeedForwardConfig.kernel_size must be positive"},
        {[] { GatedConvFeedForwardModule({.hidden_size = 0, .intermediate_size = 4, .kernel_size = 3}); },
         "GatedConvFeedForwardConfig.hidden_size must be positive"},
        {[] { GatedConvFeedForwardModule({.hidden_size = 4, .intermediate_size = 0, .kernel_size = 3}); },
         "GatedConvFeedForwardConfig.intermediate_size must be positive"},
        {[] { GatedConvFeedForwardModule({.hidden_size = 4, .intermediate_size = 4, .kernel_size = -3}); },
         "GatedConvFeedForwardConfig.kernel_size must be positive"},
    };
    for (const auto& [construct, message] : constructors) {
        expect_error(construct, message);
    }
    // The constructor replaces the requested approximation 0 by 1, and config() reports the value
    // in use.
    EXPECT_EQ(FeedForwardGeluModule(plain_config(0, 0)).config().gelu_approximation, 1);
}

// Covers the convolutional blocks with stored outputs, then ends with an input of the wrong rank.
TEST(FeedForwardModulesTest, ConvolutionalBlocksMatchNumpy) {
    for (const bool causal : {false, true}) {
        SCOPED_TRACE(causal ? "causal" : "same");
        const std::string name = "conv_feed_forward";
        ModuleGraph graph;
        const TensorValue input = fixture().input(graph, name, "input");
        const ConvFeedForwardWeights weights{fixture_conv1d(fixture(), graph, name, "first"),
                                             fixture_conv1d(fixture(), graph, name, "second")};
        // The configuration is positional and starts with hidden size 4, intermediate size 6 and
        // kernel size 3. The weights are the same for both padding modes, so only the placement of
        // the padding separates the two expected outputs.
        const TensorValue out =
            ConvFeedForwardModule({4, 6, 3, causal, true, 0}).build(graph.context(), input, weights);
        expect_consistent(out, input.shape, GGML_TYPE_F32);
        expect_close(graph.compute(out), fixture().expected(name, causal ? "output_causal" : "output_same"));
    }
    {
        // An even kernel padded by half its size on both sides gives one extra frame, kept.
        const std::string name = "conv_feed_forward_even_kernel";
        ModuleGraph graph;
        const ConvFeedForwardWeights weights{fixture_conv1d(fixture(), graph, name, "first"),
                                             fixture_conv1d(fixture(), graph, name, "second")};
        // With kernel 4 and 2 frames of padding on either side, a convolution of n frames gives n
        // + 4 - 4 + 1 = n + 1 frames.
        const TensorValue out = ConvFeedForwardModule({4, 5, 4, false, false, 0})
                                    .build(graph.context(), fixture().input(graph, name, "input"), weights);
        // The shape is written out because the output has more frames than the input, so
        // input.shape would not match.
        expect_consistent(out, TensorShape::from_dims({1, 8, 4}), GGML_TYPE_F32);
        expect_close(graph.compute(out), fixture().expected(name));
    }
    struct Case {
        const char* expected;
        bool causal;
        bool explicit_padding;
        std::int32_t activation;
    };
    // GELU on the gate is the tanh form.
    const Case cases[] = {{"output_same_silu", false, false, 1},
                          {"output_causal_gelu", true, false, 0},
                          {"output_explicit_none", false, true, 7}};
    for (const auto& [expected, causal, explicit_padding, activation] : cases) {
        SCOPED_TRACE(expected);
        const std::string name = "gated_conv_feed_forward";
        ModuleGraph graph;
        const TensorValue input = fixture().input(graph, name, "input");
        const GatedConvFeedForwardWeights weights{fixture_conv1d(fixture(), graph, name, "gate"),
                                                  fixture_conv1d(fixture(), graph, name, "up"),
                                                  fixture_conv1d(fixture(), graph, name, "down")};
        const TensorValue out = GatedConvFeedForwardModule({4, 6, 3, causal, explicit_padding, true, activation})
                                    .build(graph.context(), input, weights);
        // The padding modes in the table all keep the number of frames with the odd kernel 3.
        expect_consistent(out, input.shape, GGML_TYPE_F32);
        expect_close(graph.compute(out), fixture().expected(name, expected));
    }
    ModuleGraph graph;
    const TensorValue flat = graph.input(TensorShape::from_dims({7, 4}), normal_values(28, 3));
    // The weights are empty here, and the expected message is still the one about rank, so the
    // input is checked before the weights can matter.
    expect_error(
        [&] {
            ConvFeedForwardModule({4, 6, 3, false, true, 0}).build(graph.context(), flat, {});
        },
        "input rank mismatch: expected between 3 and 3, got 2");
}

}  // namespace
}  // namespace engine::modules
