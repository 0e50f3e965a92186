/*
 * Checks the linear layer against stored reference outputs and inspects the nodes it adds to the
 * graph. The fixture class writes the reference weight and bias to a file and loads them through a
 * weight store, so each test based on it starts with its own uploaded pair. The tests build into a
 * ModuleGraph, look up the product by its op, and read its extents, type and parameters before
 * computing. The F16 test stands apart: it uses bare tensors without data and never computes.
 */
#include "engine/modules/linear/linear_module.h"

#include <gtest/gtest.h>

#include "engine/core/tensor_transfer.h"
#include "ggml-ext-ops.h"
#include "tests/engine/modules/module_test_support.h"
#include "tests/engine/modules/module_weight_file.h"

namespace engine::modules {
namespace {

using namespace testing;

const Fixture& fixture() { return fixture_file("linear.json"); }

// Sized for the fixture weight, which is [5, 6] in out x in order.
LinearConfig config(bool use_bias) { return {.in_features = 6, .out_features = 5, .use_bias = use_bias}; }

// The fixture's weight and bias, loaded from a safetensors file through a weight store.
class LinearModuleTest : public ::testing::Test {
protected:
    // The file is written while file_ is initialised; both tensors are then loaded by name with
    // their expected shapes. One upload follows the two loads, and it has to happen before a test
    // computes with the weights.
    LinearModuleTest()
        : file_({f32_entry("proj.weight", {5, 6}, Fixture::floats(fixture().at("weights").require("weight"))),
                 f32_entry("proj.bias", {5}, Fixture::floats(fixture().at("weights").require("bias")))}) {
        weights_.weight =
            file_.store().load_tensor(file_.source(), "proj.weight", assets::TensorStorageType::native, {5, 6});
        weights_.bias = file_.store().load_f32_tensor(file_.source(), "proj.bias", {5});
        weights_.has_bias = true;
        file_.store().upload();
    }

    // Declared before weights_ and therefore destroyed after it: the tensors in weights_ come from
    // this file's store.
    WeightFile file_;
    LinearWeights weights_;
};

TEST_F(LinearModuleTest, EveryRankWithAndWithoutBias) {
    for (const char* name : {"rank1", "rank2", "rank3", "rank4"}) {
        for (const bool use_bias : {false, true}) {
            SCOPED_TRACE(std::string(name) + (use_bias ? " with bias" : " without bias"));
            ModuleGraph graph;
            const TensorValue input = fixture().input(graph, name, "input");
            // A bias that is present but not asked for is ignored.
            const TensorValue out = LinearModule(config(use_bias)).build(graph.context(), input, weights_);
            const std::string expected = use_bias ? "output_bias" : "output";
            expect_consistent(out, fixture().expected_shape(name, expected), GGML_TYPE_F32);
            // All leading axes go through one 2-D product.
            const auto products = nodes_with_op(out, GGML_OP_MUL_MAT);
            // ASSERT ends the test on a wrong count, because the next lines index products[0].
            ASSERT_EQ(products.size(), 1u);
            // ggml counts extents from the innermost axis, so ne[0] is the feature axis and ne[1]
            // the number of rows. An input of [2, 3, 6] would give 2 x 3 = 6 rows.
            EXPECT_EQ(products[0]->ne[1], input.shape.prefix_elements());
            // A batched product would leave an extent above 1 in one of these two axes.
            EXPECT_EQ(products[0]->ne[2] * products[0]->ne[3], 1);
            expect_close(graph.compute(out), fixture().expected(name, expected));
        }
    }
}

TEST_F(LinearModuleTest, LoweringHintsAndPrecisionMarkTheProductOnly) {
    struct Case {
        bool hint_2;
        bool hint_4;
        std::int32_t precision;
        // The value expected in parameter 1 of the product, where 0 stands for no hint.
        std::int32_t expected_hint;
    };
    // When both hints are on, 4 wins over 2. The last case sets a precision alone, which must
    // leave the hint at 0.
    for (const Case& c : {Case{true, false, 0, 2}, Case{false, true, 0, 4}, Case{true, true, 0, 4},
                          Case{false, false, GGML_PREC_F32, 0}}) {
        SCOPED_TRACE(c.expected_hint);
        ModuleGraph graph;
        LinearConfig hinted = config(true);
        hinted.lowering_hint_2 = c.hint_2;
        hinted.lowering_hint_4 = c.hint_4;
        hinted.precision = c.precision;
        const TensorValue out =
            LinearModule(hinted).build(graph.context(), fixture().input(graph, "rank3", "input"), weights_);
        const auto products = nodes_with_op(out, GGML_OP_MUL_MAT);
        ASSERT_EQ(products.size(), 1u);
        EXPECT_EQ(op_param(products[0], 1), c.expected_hint);
        // Parameter 0 holds the precision and parameter 1 the hint, so neither setting may
        // overwrite the other.
        EXPECT_EQ(op_param(products[0], 0), c.precision);
        // The reference is the one used without hints: they may change how the product is run, not
        // its result.
        expect_close(graph.compute(out), fixture().expected("rank3", "output_bias"));
    }
}

TEST_F(LinearModuleTest, Refusals) {
    expect_error([] { LinearModule({.in_features = 0, .out_features = 5}); }, "LinearConfig features must be positive");
    expect_error([] { LinearModule({.in_features = 6, .out_features = -1}); },
                 "LinearConfig features must be positive");

    ModuleGraph graph;
    const TensorValue input = fixture().input(graph, "rank2", "input");
    // Taken after the input is made, so that the comparison below sees just what the refused build
    // added.
    const int before = graph.tensor_count();
    LinearWeights no_bias = weights_;
    // The bias tensor is still set in this copy; has_bias alone decides whether the module counts
    // it as present.
    no_bias.has_bias = false;
    expect_error([&] { LinearModule(config(true)).build(graph.context(), input, no_bias); },
                 "bias is required when LinearConfig.use_bias is true");
    // The missing bias has to be found before the first node is added, or a refused build would
    // leave an unused product in the graph.
    EXPECT_EQ(graph.tensor_count(), before);

    // With in_features 5 the [5, 6] weight does not fit either. The expected message names the
    // input, so that check must come first.
    expect_error([&] { LinearModule({.in_features = 5, .out_features = 5}).build(graph.context(), input, weights_); },
                 "input last dimension mismatch: expected 5, got 6");
    LinearWeights wrong_bias = weights_;
    // The [3, 6] input stands in as a bias of rank 2 where rank 1 is needed.
    wrong_bias.bias = input;
    expect_error([&] { LinearModule(config(true)).build(graph.context(), input, wrong_bias); },
                 "bias rank mismatch: expected [5], got [3, 6]");
    core::ModuleBuildContext no_ggml;
    expect_error([&] { LinearModule(config(false)).build(no_ggml, input, weights_); },
                 "ModuleBuildContext.ggml is null");
}

// The F16 product exists only on CUDA: elsewhere it is refused, on CUDA only built.
TEST(LinearModuleFp16Test, RefusedUnlessCudaWithF16OperandsAndDefaultPrecision) {
    struct Case {
        const char* name;
        core::BackendType backend;
        ggml_type input_type;
        ggml_type weight_type;
        std::int32_t precision;
        bool hint_2;
    };
    // Each row breaks one condition and keeps the others right, so a dropped check shows up under
    // its own name. Hint 2 is refused here, while hint 4 is accepted in the build further down.
    const Case refused[] = {
        {"cpu", core::BackendType::cpu, GGML_TYPE_F16, GGML_TYPE_F16, 0, false},
        {"metal", core::BackendType::metal, GGML_TYPE_F16, GGML_TYPE_F16, 0, false},
        {"f32 input", core::BackendType::cuda, GGML_TYPE_F32, GGML_TYPE_F16, 0, false},
        {"f32 weight", core::BackendType::cuda, GGML_TYPE_F16, GGML_TYPE_F32, 0, false},
        {"precision", core::BackendType::cuda, GGML_TYPE_F16, GGML_TYPE_F16, GGML_PREC_F32, false},
        {"hint 2", core::BackendType::cuda, GGML_TYPE_F16, GGML_TYPE_F16, 0, true},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        ModuleGraph graph(c.backend);
        const TensorValue input = core::make_tensor(graph.context(), c.input_type, TensorShape::from_dims({3, 6}));
        // Aggregate order is weight, bias, has_bias; the empty braces leave the bias unset.
        const LinearWeights weights{
            core::make_tensor(graph.context(), c.weight_type, TensorShape::from_dims({5, 6})), {}, false};
        LinearConfig fp16{.in_features = 6,
                          .out_features = 5,
                          .precision = c.precision,
                          .lowering_hint_2 = c.hint_2,
                          .fp16_output = true};
        expect_error([&] { LinearModule(fp16).build(graph.context(), input, weights); },
                     "FP16 linear output requires CUDA, FP16 operands, and default precision");
    }

    ModuleGraph graph(core::BackendType::cuda);
    const TensorValue input = core::make_tensor(graph.context(), GGML_TYPE_F16, TensorShape::from_dims({2, 3, 6}));
    // The weight must be F16, but the bias may be F32 because the module casts it.
    const LinearWeights weights{core::make_tensor(graph.context(), GGML_TYPE_F16, TensorShape::from_dims({5, 6})),
                                core::make_tensor(graph.context(), GGML_TYPE_F32, TensorShape::from_dims({5})), true};
    const TensorValue out =
        LinearModule(
            {.in_features = 6, .out_features = 5, .use_bias = true, .lowering_hint_4 = true, .fp16_output = true})
            .build(graph.context(), input, weights);
    expect_consistent(out, TensorShape::from_dims({2, 3, 5}), GGML_TYPE_F16);
    const auto products = nodes_with_op(out, GGML_OP_MUL_MAT);
    ASSERT_EQ(products.size(), 1u);
    // ggml_mul_mat gives an F32 result by default, so F16 here shows that the product itself was
    // changed and not just cast afterwards.
    EXPECT_EQ(products[0]->type, GGML_TYPE_F16);
    EXPECT_EQ(op_param(products[0], 1), 4);
    const auto additions = nodes_with_op(out, GGML_OP_ADD);
    ASSERT_EQ(additions.size(), 1u);
    EXPECT_EQ(additions[0]->src[1]->op, GGML_OP_CPY);  // the bias cast to F16
    EXPECT_EQ(additions[0]->src[1]->type, GGML_TYPE_F16);
}

}  // namespace
}  // namespace engine::modules
