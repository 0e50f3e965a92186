/*
 * Runs a kernel-1 convolution through its two implementations, a real convolution and a linear
 * projection, and holds both to the same fixture output. The use_linear setting picks the route,
 * and an operation found in the built graph confirms it. The second test sets out which weight
 * shapes each route takes and when a bad configuration is noticed.
 */
#include "engine/modules/conv/pointwise_conv1d_module.h"

#include <gtest/gtest.h>

#include "tests/engine/modules/conv/conv_test_support.h"

namespace engine::modules {
namespace {

using namespace testing;

const Fixture& pointwise_fixture() { return fixture_file("conv1d_variants.json"); }

// A kernel-1 convolution, a projection of the transposed frames with the same weight, and one
// with the weight given as [out, in]: the same values.
TEST(PointwiseConv1dModuleTest, ConvolutionAndProjectionAgree) {
    const char* name = "pointwise_conv1d";
    struct Case {
        bool use_linear;
        bool flat_weight;
        ggml_op marker;
    };
    // The combination of convolution with a flat weight is left out, because that route refuses a
    // rank 2 weight, as WeightShapes shows.
    for (const Case c :
         {Case{false, false, GGML_OP_IM2COL}, Case{true, false, GGML_OP_MUL_MAT}, Case{true, true, GGML_OP_MUL_MAT}}) {
        SCOPED_TRACE(c.use_linear * 10 + c.flat_weight);
        ModuleGraph graph;
        const auto& data = pointwise_fixture().at(name);
        // The flat weight uses the fixture's numbers in the same order; dropping a trailing
        // dimension of 1 does not move any element, so [4, 3, 1] and [4, 3] hold the same matrix.
        const TensorValue weight =
            c.flat_weight ? graph.input(TensorShape::from_dims({4, 3}), Fixture::floats(data.require("weight")))
                          : pointwise_fixture().input(graph, name, "weight");
        const PointwiseConv1dModule module(
            {.in_channels = 3, .out_channels = 4, .use_bias = true, .use_linear = c.use_linear});
        const TensorValue out = module.build(graph.context(), pointwise_fixture().input(graph, name, "input"),
                                             {weight, pointwise_fixture().input(graph, name, "bias")});
        EXPECT_EQ(out.shape, pointwise_fixture().expected_shape(name));
        EXPECT_FALSE(nodes_with_op(out, c.marker).empty());
        expect_close(graph.compute(out), pointwise_fixture().expected(name));
    }
}

TEST(PointwiseConv1dModuleTest, WeightShapes) {
    ModuleGraph graph;
    const TensorValue x = zeros(graph, {2, 3, 5});
    const PointwiseConv1dModule conv({.in_channels = 3, .out_channels = 4});
    const PointwiseConv1dModule linear({.in_channels = 3, .out_channels = 4, .use_linear = true});
    expect_error(
        [&] {
            // The convolution route insists on the kernel dimension, even though it can only be 1.
            conv.build(graph.context(), x, {zeros(graph, {4, 3}), std::nullopt});
        },
        "weight rank mismatch: expected [4, 3, 1], got [4, 3]");
    expect_error(
        [&] {
            // The projection also accepts rank 3, but then the last dimension has to be 1.
            linear.build(graph.context(), x, {zeros(graph, {4, 3, 2}), std::nullopt});
        },
        "weight shape mismatch: expected [4, 3, 1], got [4, 3, 2]");
    expect_error(
        [&] {
            // A transposed weight has the right number of elements, so only the comparison of
            // shapes can catch it.
            linear.build(graph.context(), x, {zeros(graph, {3, 4}), std::nullopt});
        },
        "weight shape mismatch: expected [4, 3], got [3, 4]");
    expect_error(
        [&] {
            linear.build(graph.context(), zeros(graph, {2, 4, 5}), {zeros(graph, {4, 3}), std::nullopt});
        },
        "input shape mismatch: expected [2, 3, 5], got [2, 4, 5]");
    // The configuration is not checked until the inner module is made.
    const PointwiseConv1dModule empty({.in_channels = 0, .out_channels = 4});
    expect_error(
        [&] {
            empty.build(graph.context(), x, {zeros(graph, {4, 3, 1}), std::nullopt});
        },
        "Conv1dConfig dimensions must be positive");
}

}  // namespace
}  // namespace engine::modules
