/*
 * Compares a packed matrix product with the plain linear one and pins down what the packed module
 * refuses. The backend type given to ModuleGraph reaches the module through the build context and
 * decides whether it may build. The tests look at the numbers and also at the finished graph,
 * where the packed product is a node of its own that carries the precision. Feature sizes are
 * refused on construction; backend, context, shapes and bias on build.
 */
#include "engine/modules/linear/fast_packed_projection4_module.h"

#include <gtest/gtest.h>

#include "tests/engine/modules/module_test_support.h"

namespace engine::modules {
namespace {

using core::BackendType;
using namespace testing;

// The CPU computes the packed product as a plain one, so a graph built for CUDA or HIP gives
// the Linear module's values; leading axes are kept.
TEST(FastPackedProjection4ModuleTest, EqualsLinearOnTheCpu) {
    for (const BackendType backend : {BackendType::cuda, BackendType::hip}) {
        for (const TensorShape& shape :
             {TensorShape::from_dims({6}), TensorShape::from_dims({2, 3, 6}), TensorShape::from_dims({2, 1, 2, 6})}) {
            SCOPED_TRACE(shape.to_string());
            std::vector<std::vector<float>> results;
            // The packed pass runs first, so results[0] is the packed output and results[1] the
            // plain one.
            for (const bool packed : {true, false}) {
                ModuleGraph graph(packed ? backend : BackendType::cpu);
                const TensorValue x =
                    graph.input(shape, normal_values(static_cast<std::size_t>(shape.num_elements()), 2));
                LinearWeights weights;
                // The weight is laid out as out x in, 8 x 6 = 48 values. Both passes use the same
                // arguments and must get the same numbers, or the comparison would mean nothing.
                weights.weight = graph.input(TensorShape::from_dims({8, 6}), normal_values(48, 8));
                const TensorValue out =
                    packed ? FastPackedProjection4Module({.in_features = 6, .out_features = 8})
                                 .build(graph.context(), x, weights)
                           : LinearModule({.in_features = 6, .out_features = 8}).build(graph.context(), x, weights);
                // Only the last axis changes: [2, 3, 6] becomes [2, 3, 8].
                expect_consistent(out, shape.with_last_dim(8), GGML_TYPE_F32);
                // Equal numbers alone would not show which product ran, so the packed nodes are
                // counted too.
                EXPECT_EQ(nodes_with_op(out, GGML_OP_MUL_MAT_PACK4).size(), packed ? 1u : 0u);
                results.push_back(graph.compute(out));
            }
            expect_close(results[0], results[1], 1e-6, 1e-6);
        }
    }
}

TEST(FastPackedProjection4ModuleTest, PrecisionIsSetOnlyWhenAsked) {
    for (const std::int32_t precision : {0, 10}) {
        ModuleGraph graph(BackendType::cuda);
        LinearWeights weights;
        weights.weight = graph.input(TensorShape::from_dims({4, 2}), normal_values(8, 1));
        const TensorValue out =
            FastPackedProjection4Module({.in_features = 2, .out_features = 4, .precision = precision})
                .build(graph.context(), graph.input(TensorShape::from_dims({3, 2}), normal_values(6, 5)), weights);
        // Parameter 0 of the node holds the precision. If the node is missing, at(0) throws and
        // the test fails here.
        EXPECT_EQ(op_param(nodes_with_op(out, GGML_OP_MUL_MAT_PACK4).at(0), 0), precision);
    }
}

TEST(FastPackedProjection4ModuleTest, Refusals) {
    expect_error([] { FastPackedProjection4Module({.in_features = 0, .out_features = 4}); },
                 "FastPackedProjection4Module features must be positive");
    // 6 leaves a remainder of 2 when divided by 4.
    expect_error([] { FastPackedProjection4Module({.in_features = 2, .out_features = 6}); },
                 "FastPackedProjection4Module out_features must be divisible by 4");

    // One instance serves the whole test, because the backend comes from the context of each build
    // and not from the config.
    const FastPackedProjection4Module module({.in_features = 2, .out_features = 4});
    LinearWeights weights;
    for (const BackendType backend : {BackendType::cpu, BackendType::metal, BackendType::vulkan}) {
        ModuleGraph graph(backend);
        weights.weight = graph.input(TensorShape::from_dims({4, 2}), normal_values(8, 1));
        expect_error(
            [&] {
                module.build(graph.context(), graph.input(TensorShape::from_dims({3, 2}), normal_values(6, 1)),
                             weights);
            },
            "FastPackedProjection4Module requires CUDA or HIP backend");
    }
    ModuleGraph graph(BackendType::cuda);
    // A new weight is needed because the earlier ones were made in graphs that ended with their
    // loop pass.
    weights.weight = graph.input(TensorShape::from_dims({4, 2}), normal_values(8, 1));
    const TensorValue x = graph.input(TensorShape::from_dims({3, 2}), normal_values(6, 1));
    core::ModuleBuildContext null_context;
    expect_error([&] { module.build(null_context, x, weights); }, "ModuleBuildContext.ggml is null");
    expect_error(
        [&] {
            module.build(graph.context(), graph.input(TensorShape::from_dims({3, 3}), normal_values(9, 1)), weights);
        },
        "input last dimension mismatch: expected 2, got 3");
    LinearWeights transposed;
    // The element count is still 8, so only a check of the axes can notice the swap.
    transposed.weight = graph.input(TensorShape::from_dims({2, 4}), normal_values(8, 1));
    expect_error([&] { module.build(graph.context(), x, transposed); },
                 "weight shape mismatch: expected [4, 2], got [2, 4]");
    LinearWeights biased = weights;
    // The length 4 is right for out_features, so the presence of a bias is the reason for the
    // refusal. biased is a copy, and weights stays without one.
    biased.bias = graph.input(TensorShape::from_dims({4}), normal_values(4, 1));
    biased.has_bias = true;
    expect_error([&] { module.build(graph.context(), x, biased); },
                 "FastPackedProjection4Module does not support bias");
}

}  // namespace
}  // namespace engine::modules
