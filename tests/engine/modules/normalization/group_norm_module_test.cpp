/*
 * Exercises group norm along its three lowerings: the regular node, the flat norm chosen for Metal
 * and the F16 node for CUDA. The first is compared with reference outputs and the second with the
 * first, both computed on the CPU whatever back end the graph was built for. The CUDA form is
 * checked only by inspecting the built node. The remaining cases pin down the messages for
 * unusable configurations, inputs and weights.
 */
#include "engine/modules/normalization/group_norm_module.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/engine/modules/module_test_support.h"

namespace engine::modules {
namespace {

using namespace testing;

const Fixture& group_norm_fixture() { return fixture_file("normalization.json"); }

TEST(GroupNormModuleTest, MatchesTorchForRank3And4) {
    for (const char* name : {"group_norm_rank3", "group_norm_rank4"}) {
        SCOPED_TRACE(name);
        ModuleGraph graph;
        const TensorValue input = group_norm_fixture().input(graph, name, "input");
        // Channels come from axis 1 of the input and the other settings from the same fixture
        // case, so both ranks share this code and the fixture can change its sizes freely.
        const GroupNormConfig config{.channels = input.shape.dims[1],
                                     .groups = group_norm_fixture().integer(name, "groups"),
                                     .eps = static_cast<float>(group_norm_fixture().number(name, "eps")),
                                     .use_weight = true,
                                     .use_bias = true};
        const NormWeights weights{group_norm_fixture().input(graph, name, "weight"), true,
                                  group_norm_fixture().input(graph, name, "bias"), true};
        const TensorValue out = GroupNormModule(config).build(graph.context(), input, weights);
        expect_consistent(out, input.shape, GGML_TYPE_F32);
        expect_close(graph.compute(out), group_norm_fixture().expected(name));
    }
}

// Built for Metal, the flat form uses a plain norm over rows of one group; the CPU computes it.
TEST(GroupNormModuleTest, MetalFlatNormEqualsRegularGroupNorm) {
    for (const TensorShape& shape : {TensorShape::from_dims({2, 32, 100}), TensorShape::from_dims({2, 32, 5, 7})}) {
        SCOPED_TRACE(shape.to_string());
        // Fixed seeds, drawn once outside the back-end loop, give both graphs identical inputs;
        // any difference in the results then comes from the lowering.
        const std::vector<float> values = normal_values(static_cast<std::size_t>(shape.num_elements()), 9);
        const std::vector<float> scale = normal_values(32, 10);
        const std::vector<float> shift = normal_values(32, 11);
        // 32 channels in 8 groups make 4 channels per group, so a flat row covers 4 * 100 = 400
        // values for the first shape and 4 * 5 * 7 = 140 for the second.
        const GroupNormConfig config{
            .channels = 32, .groups = 8, .eps = 1e-5f, .use_weight = true, .use_bias = true, .metal_flat_norm = true};
        std::vector<std::vector<float>> results;
        for (const core::BackendType backend : {core::BackendType::cpu, core::BackendType::metal}) {
            ModuleGraph graph(backend);
            const NormWeights weights{graph.input(TensorShape::from_dims({32}), scale), true,
                                      graph.input(TensorShape::from_dims({32}), shift), true};
            const TensorValue out = GroupNormModule(config).build(graph.context(), graph.input(shape, values), weights);
            const bool flat = backend == core::BackendType::metal;
            // Counting the nodes proves which path was built. Without it the comparison below
            // would also pass if both graphs used the same lowering.
            EXPECT_EQ(nodes_with_op(out, GGML_OP_GROUP_NORM).size(), flat ? 0u : 1u);
            EXPECT_EQ(nodes_with_op(out, GGML_OP_NORM).size(), flat ? 1u : 0u);
            results.push_back(graph.compute(out));
        }
        // The loop order puts the CPU lowering at index 0, which makes it the reference that the
        // relative tolerance scales with.
        expect_close(results[1], results[0]);
    }
}

// The F16 group norm with the affine step inside the node exists on CUDA only: built, not computed.
TEST(GroupNormModuleTest, Fp16OnCudaOnly) {
    struct Case {
        const char* name;
        core::BackendType backend;
        TensorShape shape;
        ggml_type type;
        bool use_bias;
        bool has_bias;
        const char* message;
    };
    const TensorShape rank4 = TensorShape::from_dims({1, 8, 2, 3});
    // Each row departs in one respect from the accepted combination built after the loop: rank 4,
    // CUDA, F16 input, with the bias both configured and given.
    const Case cases[] = {
        {"rank 3", core::BackendType::cuda, TensorShape::from_dims({1, 8, 6}), GGML_TYPE_F16, true, true,
         "FP16 GroupNorm requires a rank-4 CUDA FP16 input"},
        {"metal", core::BackendType::metal, rank4, GGML_TYPE_F16, true, true,
         "FP16 GroupNorm requires a rank-4 CUDA FP16 input"},
        {"f32 input", core::BackendType::cuda, rank4, GGML_TYPE_F32, true, true,
         "FP16 GroupNorm requires a rank-4 CUDA FP16 input"},
        {"no use_bias", core::BackendType::cuda, rank4, GGML_TYPE_F16, false, true,
         "FP16 GroupNorm requires weight and bias"},
        {"no bias given", core::BackendType::cuda, rank4, GGML_TYPE_F16, true, false,
         "FP16 GroupNorm requires weight and bias"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModuleGraph graph(c.backend);
        // Made directly rather than through graph.input(), so no values are queued for upload;
        // nothing in this test is computed.
        const TensorValue input = core::make_tensor(graph.context(), c.type, c.shape);
        const TensorValue vector = core::make_tensor(graph.context(), GGML_TYPE_F32, TensorShape::from_dims({8}));
        const GroupNormConfig config{
            .channels = 8, .groups = 2, .eps = 1e-5f, .use_weight = true, .use_bias = c.use_bias, .fp16 = true};
        expect_error(
            [&] {
                // The bias tensor is passed in every case and only its flag varies, so the "no
                // bias given" row shows that the flag decides whether a bias counts as present.
                GroupNormModule(config).build(graph.context(), input, {vector, true, vector, c.has_bias});
            },
            c.message);
    }

    ModuleGraph graph(core::BackendType::cuda);
    const TensorValue input = core::make_tensor(graph.context(), GGML_TYPE_F16, rank4);
    const TensorValue vector = core::make_tensor(graph.context(), GGML_TYPE_F32, TensorShape::from_dims({8}));
    const GroupNormConfig config{
        .channels = 8, .groups = 2, .eps = 1e-5f, .use_weight = true, .use_bias = true, .fp16 = true};
    const TensorValue out = GroupNormModule(config).build(graph.context(), input, {vector, true, vector, true});
    expect_consistent(out, rank4, GGML_TYPE_F16);
    // Stops the test on a different operation, since the parameter slots and sources read below
    // have a meaning only for this one.
    ASSERT_EQ(out.tensor->op, GGML_OP_GROUP_NORM);
    EXPECT_EQ(op_param(out.tensor, 2), 1);
    // Both sources must exist before their types are read; a plain expectation would carry on and
    // dereference null.
    ASSERT_NE(out.tensor->src[1], nullptr);
    ASSERT_NE(out.tensor->src[2], nullptr);
    // The weights went in as F32, so F16 here shows that the build converted them for the node.
    EXPECT_EQ(out.tensor->src[1]->type, GGML_TYPE_F16);
    EXPECT_EQ(out.tensor->src[2]->type, GGML_TYPE_F16);
}

TEST(GroupNormModuleTest, Refusals) {
    struct ConfigCase {
        GroupNormConfig config;
        const char* message;
    };
    // Each row spoils one setting and keeps the others valid. 8 channels in 3 groups leave a
    // remainder of 2, and zero groups need their own check because a remainder by zero is
    // undefined. NaN compares false with everything, so a test for eps <= 0 would let it through;
    // the check has to demand eps > 0.
    const ConfigCase configs[] = {
        {{.channels = 0, .groups = 1}, "GroupNormConfig.channels must be positive"},
        {{.channels = 8, .groups = 0}, "GroupNormConfig.groups must be positive"},
        {{.channels = 8, .groups = 3}, "GroupNormConfig.channels must be divisible by groups"},
        {{.channels = 8, .groups = 2, .eps = std::numeric_limits<float>::quiet_NaN()},
         "GroupNormConfig.eps must be positive"},
    };
    for (const ConfigCase& c : configs) {
        expect_error([&] { GroupNormModule module(c.config); }, c.message);
    }

    ModuleGraph graph;
    // 1 * 8 * 4 = 32 values, with 8 channels on axis 1 to match the weighted and biased
    // configurations.
    const TensorValue input = graph.input(TensorShape::from_dims({1, 8, 4}), normal_values(32, 1));
    const TensorValue vector = graph.input(TensorShape::from_dims({8}), normal_values(8, 2));
    const GroupNormConfig weighted{.channels = 8, .groups = 2, .use_weight = true};
    const GroupNormConfig biased{.channels = 8, .groups = 2, .use_bias = true};
    // 4 channels in 2 groups is a valid configuration, so construction succeeds and the error
    // comes from build, on meeting 8 channels.
    expect_error([&] { GroupNormModule({.channels = 4, .groups = 2}).build(graph.context(), input, {}); },
                 "GroupNorm input channel count mismatch");
    expect_error([&] { GroupNormModule(weighted).build(graph.context(), input, {}); }, "GroupNorm weight is required");
    expect_error([&] { GroupNormModule(biased).build(graph.context(), input, {}); }, "GroupNorm bias is required");
    // The weight is missing here as well, yet the rank message is expected: the input has to be
    // checked before the weights.
    expect_error([&] { GroupNormModule(weighted).build(graph.context(), vector, {}); },
                 "input rank mismatch: expected between 3 and 4, got 1");
}

}  // namespace
}  // namespace engine::modules
