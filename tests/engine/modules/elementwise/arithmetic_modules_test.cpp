/*
 * Builds small ggml graphs from arithmetic, matrix, mask and rope modules and checks the declared
 * shape and type of each result, the computed numbers, and the messages given for operands that do
 * not fit. Every test creates a ModuleGraph, feeds it fixture data, literals or zeros, and calls
 * build on a module. Build only describes the operation, so shape, type and refusal checks need no
 * run, while values appear once compute is called. Several tests place refused builds in the same
 * graph as a good one and compute afterwards.
 */
#include "engine/modules/elementwise/arithmetic_modules.h"

#include <gtest/gtest.h>

#include "engine/modules/elementwise/matmul_module.h"
#include "engine/modules/elementwise/rope_interleaved_pairs_module.h"
#include "engine/modules/elementwise/time_mask4d_module.h"
#include "engine/modules/layout/transpose_module.h"
#include "tests/engine/modules/module_test_support.h"

namespace engine::modules {
namespace {

using namespace testing;

const Fixture& fixture() { return fixture_file("elementwise.json"); }

TensorShape dims(std::initializer_list<std::int64_t> values) { return TensorShape::from_dims(values); }

// The data is a float vector whatever the type, so dims({2, 3, 4}) with F16 still passes 24
// floats. Zeros are enough wherever a test looks at shape, type or refusal and not at values.
TensorValue zeros(ModuleGraph& graph, const TensorShape& shape, ggml_type type = GGML_TYPE_F32) {
    return graph.input(shape, std::vector<float>(static_cast<std::size_t>(shape.num_elements()), 0.0f), type);
}

TEST(MatMulModuleTest, MatchesReference) {
    for (const char* name : {"matmul", "matmul_rank4"}) {
        SCOPED_TRACE(name);
        ModuleGraph graph;
        const TensorValue out =
            MatMulModule().build(graph.context(), fixture().input(graph, name, "lhs"), fixture().input(graph, name, "rhs"));
        expect_consistent(out, fixture().expected_shape(name), GGML_TYPE_F32);
        expect_close(graph.compute(out), fixture().expected(name));
    }
}

TEST(MatMulModuleTest, RefusesMismatchedOperands) {
    struct Case {
        TensorShape lhs, rhs;
        const char* message;
    };
    // Each case breaks one rule. In the first, the inner sizes agree (4 and 4) and only the
    // leading 2 and 3 differ; in the second, 4 meets 5. The last two show that lhs needs rank 2 to
    // 4 and that rhs must then have the rank of lhs, hence "between 3 and 3".
    const Case cases[] = {
        {dims({2, 3, 4}), dims({3, 4, 5}), "MatMul batch dimensions must match"},
        {dims({3, 4}), dims({5, 6}), "MatMul inner dimensions must match"},
        {dims({4}), dims({4, 5}), "lhs rank mismatch: expected between 2 and 4, got 1"},
        {dims({2, 3, 4}), dims({4, 5}), "rhs rank mismatch: expected between 3 and 3, got 2"},
    };
    for (const Case& c : cases) {
        ModuleGraph graph;
        expect_error([&] { MatMulModule().build(graph.context(), zeros(graph, c.lhs), zeros(graph, c.rhs)); },
                     c.message);
    }
}

TEST(AddModuleTest, BroadcastMatchesReference) {
    for (const char* name : {"add_broadcast_column", "add_broadcast_row"}) {
        SCOPED_TRACE(name);
        ModuleGraph graph;
        AddModule add;
        // Broadcasting has to be asked for: a default AddModule refuses a rhs of another rank or
        // shape, as ShapeAndTypeRules checks.
        add.broadcast_rhs = true;
        const TensorValue out =
            add.build(graph.context(), fixture().input(graph, name, "lhs"), fixture().input(graph, name, "rhs"));
        expect_consistent(out, dims({2, 3, 4}), GGML_TYPE_F32);
        expect_close(graph.compute(out), fixture().expected(name));
    }
}

TEST(AddModuleTest, ShapeAndTypeRules) {
    ModuleGraph graph;
    const TensorValue lhs = zeros(graph, dims({2, 3, 4}));
    AddModule broadcast;
    broadcast.broadcast_rhs = true;
    // Even with broadcasting on, sizes must fit: read from the last axis, 4 meets 4 but 2 meets 3,
    // and neither is 1.
    expect_error([&] { broadcast.build(graph.context(), lhs, zeros(graph, dims({2, 4}))); },
                 "Add rhs shape cannot broadcast to lhs");
    // [3, 4] lines up with the last two axes of lhs, so it is the missing flag that gets it
    // refused here. Rank is reported before any size is compared.
    expect_error([&] { AddModule().build(graph.context(), lhs, zeros(graph, dims({3, 4}))); },
                 "Add rhs rank mismatch: expected [2, 3, 4], got [3, 4]");
    expect_error([&] { AddModule().build(graph.context(), lhs, zeros(graph, dims({2, 3, 5}))); },
                 "Add rhs shape mismatch: expected [2, 3, 4], got [2, 3, 5]");

    AddModule preserve;
    preserve.preserve_type = true;
    // With preserve_type set, two F16 operands give an F16 sum, and an F16 operand paired with an
    // F32 one is refused rather than converted.
    const TensorValue h = zeros(graph, dims({2, 3, 4}), GGML_TYPE_F16);
    expect_consistent(preserve.build(graph.context(), h, h), dims({2, 3, 4}), GGML_TYPE_F16);
    expect_error([&] { preserve.build(graph.context(), h, lhs); },
                 "Add input types must match when preserving the result type");
    // The same F16 operands without the flag give F32, so callers that want to stay in half
    // precision must set it.
    EXPECT_EQ(AddModule().build(graph.context(), h, h).type, GGML_TYPE_F32);
}

TEST(MulModuleTest, BroadcastAndRefusals) {
    ModuleGraph graph;
    MulModule mul;
    mul.broadcast_rhs = true;
    const TensorValue out = mul.build(graph.context(), fixture().input(graph, "mul_broadcast", "lhs"),
                                      fixture().input(graph, "mul_broadcast", "rhs"));
    expect_consistent(out, dims({2, 3, 4}), GGML_TYPE_F32);
    const TensorValue lhs = zeros(graph, dims({2, 3, 4}));
    expect_error([&] { mul.build(graph.context(), lhs, zeros(graph, dims({3, 3}))); },
                 "Mul rhs shape cannot broadcast to lhs");
    // The middle 1 could stretch to 3, so this shape is refused only because the default module
    // does not broadcast.
    expect_error([&] { MulModule().build(graph.context(), lhs, zeros(graph, dims({2, 1, 4}))); },
                 "Mul rhs shape mismatch: expected [2, 3, 4], got [2, 1, 4]");
    // Computing last also shows that the two refused builds left the earlier result in the graph
    // intact.
    expect_close(graph.compute(out), fixture().expected("mul_broadcast"));
}

TEST(ResidualAddModuleTest, AddsTransposedViewsAfterACopy) {
    ModuleGraph graph;
    const std::vector<float> a = {1, 2, 3, 4, 5, 6};
    const std::vector<float> b = {10, 20, 30, 40, 50, 60};
    // input [2, 3]; the residual arrives as a transposed view of a [3, 2] tensor.
    const TensorValue input = graph.input(dims({2, 3}), a);
    const TensorValue residual_source = graph.input(dims({3, 2}), b);
    // The permutation {1, 0} swaps the axes, so the rows [10, 20], [30, 40], [50, 60] become
    // columns and the shape [3, 2] becomes [2, 3].
    const TensorValue residual = TransposeModule({{1, 0}, 2}).build(graph.context(), residual_source);
    // The sum must follow the logical order of the view and not the order in memory: reading the
    // six source values straight through would give 11, 22, 33 in the first row instead of 11, 32,
    // 53.
    const TensorValue out = ResidualAddModule().build(graph.context(), input, residual);
    expect_consistent(out, dims({2, 3}), GGML_TYPE_F32);
    // The untransposed source has the same six elements, so this shows that the shape is compared
    // and not just the element count.
    expect_error([&] { ResidualAddModule().build(graph.context(), input, residual_source); },
                 "ResidualAdd residual shape mismatch: expected [2, 3], got [3, 2]");
    // residualᵀ = [[10, 30, 50], [20, 40, 60]].
    EXPECT_EQ(graph.compute(out), (std::vector<float>{11, 32, 53, 24, 45, 66}));
}

TEST(ScaledBypassModuleTest, MatchesReferenceAndChecksPorts) {
    ModuleGraph graph;
    const char* name = "scaled_bypass";
    const TensorValue original = fixture().input(graph, name, "original");
    const TensorValue transformed = fixture().input(graph, name, "transformed");
    const TensorValue scale = fixture().input(graph, name, "channel_scale");
    const TensorValue out = ScaledBypassModule().build(graph.context(), original, transformed, scale);
    expect_consistent(out, dims({2, 3, 4}), GGML_TYPE_F32);
    // The scale holds one value for each entry of the last axis, 4 here. Passing original twice
    // keeps the other two operands valid, so the scale is the only fault to report.
    expect_error([&] { ScaledBypassModule().build(graph.context(), original, original, zeros(graph, dims({3}))); },
                 "channel_scale shape mismatch: expected [4], got [3]");
    expect_error([&] { ScaledBypassModule().build(graph.context(), original, zeros(graph, dims({2, 3})), scale); },
                 "ScaledBypass transformed rank mismatch: expected [2, 3, 4], got [2, 3]");
    expect_close(graph.compute(out), fixture().expected(name));
}

TEST(ScaleBiasModuleTest, MatchesReferenceAndKeepsType) {
    ModuleGraph graph;
    const char* name = "scale_bias";
    const ScaleBiasModule module({static_cast<float>(fixture().number(name, "scale")),
                                  static_cast<float>(fixture().number(name, "bias"))});
    const TensorValue out = module.build(graph.context(), fixture().input(graph, name, "input"));
    expect_consistent(out, dims({2, 3, 4}), GGML_TYPE_F32);
    // Unlike a default AddModule, this module keeps an F16 input as F16. The rank 1 input shows
    // that it is not tied to the rank 3 shape above.
    EXPECT_EQ(module.build(graph.context(), zeros(graph, dims({4}), GGML_TYPE_F16)).type, GGML_TYPE_F16);
    expect_close(graph.compute(out), fixture().expected(name));
}

TEST(TimeMask4dModuleTest, IntegerMaskMultipliesAsF32) {
    ModuleGraph graph;
    const char* name = "time_mask4d";
    const TensorValue input = fixture().input(graph, name, "input");
    // The mask goes in as I32 while the result must be F32, so the module has to handle the type
    // difference itself.
    const TensorValue mask = fixture().input_i32(graph, name, "mask");
    const TensorValue out = TimeMask4dModule().build(graph.context(), input, mask);
    expect_consistent(out, dims({2, 3, 4, 2}), GGML_TYPE_F32);
    expect_error([&] { TimeMask4dModule().build(graph.context(), zeros(graph, dims({2, 3, 4})), mask); },
                 "input rank mismatch: expected between 4 and 4, got 3");
    // The mask covers axes 0 and 2 of the input: for [2, 3, 4, 2] that is [2, 4].
    expect_error([&] { TimeMask4dModule().build(graph.context(), input, zeros(graph, dims({2, 3}))); },
                 "time_mask shape mismatch: expected [2, 4], got [2, 3]");
    // The two zeros leave no tolerance, so the masked values must equal the reference exactly.
    expect_close(graph.compute(out), fixture().expected(name), 0, 0);
}

TEST(RopeInterleavedPairsModuleTest, BuildsTheAddedOperation) {
    ModuleGraph graph;
    // Each operand has a last axis of 1, and the result has 2 there, one slot for each half of the
    // pair.
    const TensorValue even = zeros(graph, dims({2, 3, 4, 1}));
    const TensorValue out = RopeInterleavedPairsModule().build(graph.context(), even, even, even, even);
    expect_consistent(out, dims({2, 3, 4, 2}), GGML_TYPE_F32);
    EXPECT_EQ(out.tensor->op, GGML_OP_ROPE_INTERLEAVED_PAIRS);
    // No CPU kernel computes it: graphs holding it belong on back ends that have one.
    EXPECT_FALSE(ggml_backend_supports_op(graph.backend(), out.tensor));
    // The result takes its type from the even and odd halves, while the cos and sin operands stay
    // F32 even when the halves are F16.
    const TensorValue half_even = zeros(graph, dims({2, 3, 4, 1}), GGML_TYPE_F16);
    EXPECT_EQ(RopeInterleavedPairsModule().build(graph.context(), half_even, half_even, even, even).type,
              GGML_TYPE_F16);

    const TensorValue other = zeros(graph, dims({2, 3, 5, 1}));
    expect_error([&] { RopeInterleavedPairsModule().build(graph.context(), even, other, even, even); },
                 "RopeInterleavedPairs shape mismatch: expected [2, 3, 4, 1], got [2, 3, 5, 1]");
    // The three builds below each put one F16 tensor among F32 ones: first as the odd half, then
    // in each of the cos/sin places. All shapes agree, so only the type rule can refuse them.
    const char* types = "RopeInterleavedPairs expects matching even/odd type and F32 cos/sin";
    expect_error([&] { RopeInterleavedPairsModule().build(graph.context(), even, half_even, even, even); }, types);
    expect_error([&] { RopeInterleavedPairsModule().build(graph.context(), even, even, half_even, even); }, types);
    expect_error([&] { RopeInterleavedPairsModule().build(graph.context(), even, even, even, half_even); }, types);
}

}  // namespace
}  // namespace engine::modules
