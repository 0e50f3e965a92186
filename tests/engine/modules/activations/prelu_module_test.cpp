/*
 * Runs PReLU with a scalar slope, a slope per channel and a full slope against reference values,
 * then checks which slope lengths and channel axes build accepts. The axis in the configuration
 * decides which input dimension a one-dimensional slope must match.
 */
#include "engine/modules/activations/prelu_module.h"

#include <gtest/gtest.h>

#include "tests/engine/modules/module_test_support.h"

namespace engine::modules {
namespace {

using namespace testing;

const Fixture& prelu_fixture() { return fixture_file("activations.json"); }

TEST(PReluModuleTest, ScalarChannelAndFullSlopes) {
    for (const char* name : {"prelu_scalar", "prelu_channel", "prelu_full"}) {
        SCOPED_TRACE(name);
        ModuleGraph graph;
        const TensorValue out = PReluModule({1}).build(graph.context(), prelu_fixture().input(graph, name, "input"),
                                                       prelu_fixture().input(graph, name, "slope"));
        expect_consistent(out, prelu_fixture().expected_shape(name), GGML_TYPE_F32);
        expect_close(graph.compute(out), prelu_fixture().expected(name));
    }
}

TEST(PReluModuleTest, Refusals) {
    ModuleGraph graph;
    const TensorValue input = graph.input(TensorShape::from_dims({2, 8, 10}), std::vector<float>(160, 0.0f));
    const auto slope = [&](std::int64_t n) {
        return graph.input(TensorShape::from_dims({n}), std::vector<float>(static_cast<std::size_t>(n), 0.25f));
    };
    // The input is {2, 8, 10}, so axis 1 calls for eight slopes and axis 2 for ten.
    EXPECT_NO_THROW(PReluModule({1}).build(graph.context(), input, slope(8)));
    EXPECT_NO_THROW(PReluModule({2}).build(graph.context(), input, slope(10)));
    // Ten is a dimension of the input, but not the one on axis 1; matching some other axis is not
    // enough.
    expect_error([&] { PReluModule({1}).build(graph.context(), input, slope(10)); },
                 "PReLU slope must be scalar or match the channel dimension");
    // A single slope fits any channel count, so the axis is the one fault: rank 3 has axes 0 to 2.
    // The axis is therefore checked even when the slope is scalar.
    expect_error([&] { PReluModule({3}).build(graph.context(), input, slope(1)); },
                 "PReLU channel axis is outside input rank");
}

}  // namespace
}  // namespace engine::modules
