/*
 * Checks the activations that take a single input: a table of modules is run against reference
 * values, and separate tests cover exact constants, rounding to BF16, result types and refusals.
 * Modules of different classes are wrapped in one function type so that a single loop can drive
 * them. Where exact rounding matters, numbers are compared as bit patterns instead of within a
 * tolerance.
 */
#include "engine/modules/activations/unary_activation_modules.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "tests/engine/modules/module_test_support.h"

namespace engine::modules {
namespace {

using core::ModuleBuildContext;
using namespace testing;

const Fixture& unary_fixture() { return fixture_file("activations.json"); }

using Build = std::function<TensorValue(ModuleBuildContext&, const TensorValue&)>;

// Hides the module's class behind the common Build signature, which lets unrelated module types
// share one table.
template <typename Module>
Build build_with(Module module) {
    // The module is captured by value, so the returned function stays usable after the temporary
    // passed to build_with is gone.
    return [module](ModuleBuildContext& context, const TensorValue& input) { return module.build(context, input); };
}

TEST(UnaryActivationModulesTest, MatchReferences) {
    struct Case {
        const char* name;
        Build build;
        // No row below sets its own tolerance, so this default applies to the whole table; a row
        // can override it with a third value.
        double tolerance = 1e-5;
    };
    const Case cases[] = {
        {"relu", build_with(ReluModule())},
        {"leaky_relu", build_with(LeakyReluModule({0.2f}))},
        {"sigmoid", build_with(SigmoidModule())},
        {"tanh", build_with(TanhModule())},
        {"sqrt", build_with(SqrtModule())},
        {"elu", build_with(EluModule())},
        {"softmax", build_with(SoftmaxModule())},
        {"gelu_erf", build_with(GeluModule({0}))},
        {"gelu_tanh", build_with(GeluModule({1}))},
        {"gelu_quick", build_with(GeluModule({2}))},
        {"silu", build_with(SiluModule())},
        {"selu", build_with(SeluModule())},
        {"swoosh_l", build_with(SwooshLModule())},
        {"swoosh_r", build_with(SwooshRModule())},
    };
    for (const auto& [name, build, tolerance] : cases) {
        SCOPED_TRACE(name);
        ModuleGraph graph;
        const TensorValue out = build(graph.context(), unary_fixture().input(graph, name, "input"));
        expect_consistent(out, unary_fixture().expected_shape(name), GGML_TYPE_F32);
        expect_close(graph.compute(out), unary_fixture().expected(name), tolerance, tolerance);
    }
}

// Fixed points of the composite activations, from their definitions.
TEST(UnaryActivationModulesTest, CompositeConstants) {
    ModuleGraph graph;
    // SELU is lambda * x for positive x and lambda * alpha * (e^x - 1) otherwise. So 1 gives
    // lambda, and minus infinity gives -lambda * alpha, about -1.7581.
    const float lambda = 1.05070102f;
    const float alpha = 1.67326319f;
    const std::vector<float> x = {0.0f, 1.0f, -std::numeric_limits<float>::infinity(), -30.0f};
    const TensorValue input = graph.input(TensorShape::from_dims({4}), x);
    const TensorValue selu = SeluModule().build(graph.context(), input);
    const TensorValue swoosh_r = SwooshRModule().build(graph.context(), input);
    // Both outputs hang on the same input and are computed together; the first index picks the
    // output, the second the element.
    const auto values = graph.compute_all({selu, swoosh_r});
    EXPECT_EQ(values[0][0], 0.0f);
    EXPECT_FLOAT_EQ(values[0][1], lambda);
    EXPECT_FLOAT_EQ(values[0][2], -lambda * alpha);
    // e^-30 is about 1e-13 and vanishes beside 1 in single precision, so -30 already gives the
    // limit value.
    EXPECT_FLOAT_EQ(values[0][3], -lambda * alpha);
    // softplus(-1) - 0.3132617 is zero to single precision.
    EXPECT_NEAR(values[1][0], 0.0f, 1e-6f);
}

TEST(UnaryActivationModulesTest, Bf16RoundIsBitExact) {
    const auto& bits_in = unary_fixture().at("bf16_round").require("input_bits");
    const auto& bits_out = unary_fixture().at("bf16_round").require("output_bits");
    std::vector<float> input;
    // The fixture stores floats as integer bit patterns. They are narrowed to 32 bits first
    // because bit_cast needs source and target of equal size.
    for (std::int64_t b : Fixture::integers(bits_in)) {
        input.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(b)));
    }
    const auto expected = Fixture::integers(bits_out);
    ModuleGraph graph;
    const TensorValue out = Bf16RoundModule().build(graph.context(), graph.input(Fixture::shape(bits_in), input));
    expect_consistent(out, Fixture::shape(bits_in), GGML_TYPE_F32);
    const std::vector<float> rounded = graph.compute(out);
    // A size mismatch ends the test here, before the loop indexes both vectors.
    ASSERT_EQ(rounded.size(), expected.size());
    for (std::size_t i = 0; i < rounded.size(); ++i) {
        // Comparing bits tells -0 from +0 and lets a NaN match itself, neither of which float
        // equality does.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(rounded[i]), static_cast<std::uint32_t>(expected[i]))
            << "input bits " << std::hex << std::bit_cast<std::uint32_t>(input[i]);
    }
}

TEST(UnaryActivationModulesTest, Bf16RoundOfHalfPrecisionInput) {
    ModuleGraph graph;
    // All six values are exact in half precision, so the rounding seen below comes from the BF16
    // step alone. BF16 values near 1 are 2^-7 apart; just below 65536 they are 256 apart, which
    // makes 65536 nearer to 65504 than 65280 is.
    const std::vector<float> values = {1.0f, 1.00390625f, 1.0078125f, 1.01171875f, -3.5f, 65504.0f};
    const TensorValue out =
        Bf16RoundModule().build(graph.context(), graph.input(TensorShape::from_dims({6}), values, GGML_TYPE_F16));
    EXPECT_EQ(out.tensor->type, GGML_TYPE_F32);
    // 1 + 2^-8 is a tie to even (down), 1 + 3·2^-8 a tie up; 65504 rounds to 65536.
    EXPECT_EQ(graph.compute(out), (std::vector<float>{1.0f, 1.0f, 1.0078125f, 1.015625f, -3.5f, 65536.0f}));
}

// The type recorded at build time is what later modules rely on, so it is checked without
// computing the graph. GELU keeps F16 in mode 1, while modes 0 and 2 give F32.
TEST(UnaryActivationModulesTest, RecordedTypes) {
    ModuleGraph graph;
    const TensorValue half = graph.input(TensorShape::from_dims({2, 4}), std::vector<float>(8, 0.5f), GGML_TYPE_F16);
    EXPECT_EQ(GeluModule({1}).build(graph.context(), half).type, GGML_TYPE_F16);
    EXPECT_EQ(GeluModule({0}).build(graph.context(), half).type, GGML_TYPE_F32);
    EXPECT_EQ(GeluModule({2}).build(graph.context(), half).type, GGML_TYPE_F32);
    EXPECT_EQ(SiluModule().build(graph.context(), half).type, GGML_TYPE_F32);
    // SiLU gives F32 for half-precision input by default; setting preserve_type before build keeps
    // F16.
    SiluModule preserving;
    preserving.preserve_type = true;
    EXPECT_EQ(preserving.build(graph.context(), half).type, GGML_TYPE_F16);
}

TEST(UnaryActivationModulesTest, Refusals) {
    ModuleGraph graph;
    const TensorValue x = graph.input(TensorShape::from_dims({4}), std::vector<float>(4, 0.0f));
    // The accepted modes are 0 to 2, so these are the nearest values on either side.
    for (const std::int32_t mode : {3, -1}) {
        expect_error([&] { GeluModule({mode}).build(graph.context(), x); }, "Unsupported GELU approximation mode");
        // The mode comes before the context.
        ModuleBuildContext no_graph;
        // The mode and the context are both invalid here, so the message tells which check runs
        // first.
        expect_error([&] { GeluModule({mode}).build(no_graph, x); }, "Unsupported GELU approximation mode");
    }
    // The context is valid and the default TensorValue is empty, so the input is what gets
    // refused.
    expect_error([&] { ReluModule().build(graph.context(), TensorValue{}); }, "input is invalid");
}

}  // namespace
}  // namespace engine::modules
