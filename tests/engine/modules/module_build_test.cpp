// The build contract every module shares: no graph context, no nodes; results whose logical
// shape matches their extents; dense copies only where a layout needs one.

#include "engine/modules/module_build.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/modules/activations/gated_activation_modules.h"
#include "engine/modules/activations/prelu_module.h"
#include "engine/modules/activations/snake_modules.h"
#include "engine/modules/activations/unary_activation_modules.h"
#include "engine/modules/elementwise/arithmetic_modules.h"
#include "engine/modules/elementwise/matmul_module.h"
#include "engine/modules/elementwise/reduction_modules.h"
#include "engine/modules/elementwise/rope_interleaved_pairs_module.h"
#include "engine/modules/elementwise/time_mask4d_module.h"
#include "engine/modules/embeddings/embedding_modules.h"
#include "engine/modules/layout/concat_module.h"
#include "engine/modules/layout/masking_module.h"
#include "engine/modules/layout/padding_modules.h"
#include "engine/modules/layout/repeat_module.h"
#include "engine/modules/layout/resampling_modules.h"
#include "engine/modules/layout/reshape_module.h"
#include "engine/modules/layout/slice_module.h"
#include "engine/modules/layout/transpose_module.h"
#include "tests/engine/modules/module_test_support.h"

namespace engine::modules {
namespace {

using core::ModuleBuildContext;
using namespace testing;

// Valid operands of every kind the builds below take, all in one graph.
struct Operands {
    // The sizes are chosen to fit together. With x3 as [2, 4, 6], square [2, 6, 4] gives a valid
    // matrix product, channels matches axis 1 and lanes the last axis. table has 10 rows of 6, so
    // ids 0 to 5 are in range. frame_mask covers the first two axes of x3, and time_mask has the
    // sizes of axes 0 and 2 of x4.
    explicit Operands(ModuleGraph& graph)
        : x3(make(graph, {2, 4, 6})),
          x4(make(graph, {2, 4, 6, 2})),
          square(make(graph, {2, 6, 4})),
          channels(make(graph, {4})),
          lanes(make(graph, {6})),
          table(make(graph, {10, 6})),
          ids(graph.input_i32(TensorShape::from_dims({2, 3}), {0, 1, 2, 3, 4, 5})),
          frame_mask(graph.input_i32(TensorShape::from_dims({2, 4}), {1, 1, 1, 1, 1, 1, 1, 1})),
          time_mask(graph.input_i32(TensorShape::from_dims({2, 6}), std::vector<std::int32_t>(12, 1))) {}

    // Fills with one constant, because the tests here inspect nodes and shapes and never compute
    // values.
    static TensorValue make(ModuleGraph& graph, std::initializer_list<std::int64_t> dims) {
        const TensorShape shape = TensorShape::from_dims(dims);
        return graph.input(shape, std::vector<float>(static_cast<std::size_t>(shape.num_elements()), 0.5f));
    }

    // Members are initialised in this order whatever the constructor's list says, so keep the two
    // in step.
    TensorValue x3, x4, square, channels, lanes, table, ids, frame_mask, time_mask;
};

using Build = std::function<void(ModuleBuildContext&, const Operands&)>;

// Pairs a name for the trace with a lambda that makes one module and builds it from the shared
// operands. The lambdas capture nothing and receive context and operands as arguments, so one
// table works for a null context and a real one. A module added here is covered by both checks of
// the test below.
const std::vector<std::pair<std::string, Build>>& builds() {
    // Built on the first call and kept for the whole run, which keeps the returned reference
    // valid. The configs depend on the operand sizes: Reshape to [8, 6] works because 2 x 4 x 6 =
    // 48, Repeat to [4, 4, 6] doubles the first axis, and the lookups are given {10, 6} to match
    // table. Changing an operand means checking the rows that use it.
    static const std::vector<std::pair<std::string, Build>> table = {
        {"MatMul", [](auto& c, const auto& o) { MatMulModule().build(c, o.x3, o.square); }},
        {"Add", [](auto& c, const auto& o) { AddModule().build(c, o.x3, o.x3); }},
        {"Mul", [](auto& c, const auto& o) { MulModule().build(c, o.x3, o.x3); }},
        {"ResidualAdd", [](auto& c, const auto& o) { ResidualAddModule().build(c, o.x3, o.x3); }},
        {"ScaledBypass", [](auto& c, const auto& o) { ScaledBypassModule().build(c, o.x3, o.x3, o.lanes); }},
        {"ScaleBias", [](auto& c, const auto& o) { ScaleBiasModule({2, 1}).build(c, o.x3); }},
        {"RopeInterleavedPairs",
         [](auto& c, const auto& o) { RopeInterleavedPairsModule().build(c, o.x3, o.x3, o.x3, o.x3); }},
        {"TimeMask4d", [](auto& c, const auto& o) { TimeMask4dModule().build(c, o.x4, o.time_mask); }},
        {"ReduceMean", [](auto& c, const auto& o) { ReduceMeanModule({1}).build(c, o.x3); }},
        {"ReduceSum", [](auto& c, const auto& o) { ReduceSumModule({-1}).build(c, o.x3); }},
        {"WeightedStatistics",
         [](auto& c, const auto& o) { WeightedStatisticsModule({1, 0, 1}).build(c, o.x3, o.x3); }},
        {"ReLU", [](auto& c, const auto& o) { ReluModule().build(c, o.x3); }},
        {"LeakyReLU", [](auto& c, const auto& o) { LeakyReluModule({0.1f}).build(c, o.x3); }},
        {"Sigmoid", [](auto& c, const auto& o) { SigmoidModule().build(c, o.x3); }},
        {"Tanh", [](auto& c, const auto& o) { TanhModule().build(c, o.x3); }},
        {"Sqrt", [](auto& c, const auto& o) { SqrtModule().build(c, o.x3); }},
        {"Bf16Round", [](auto& c, const auto& o) { Bf16RoundModule().build(c, o.x3); }},
        {"ELU", [](auto& c, const auto& o) { EluModule().build(c, o.x3); }},
        {"Softmax", [](auto& c, const auto& o) { SoftmaxModule().build(c, o.x3); }},
        {"SELU", [](auto& c, const auto& o) { SeluModule().build(c, o.x3); }},
        {"SwooshL", [](auto& c, const auto& o) { SwooshLModule().build(c, o.x3); }},
        {"SwooshR", [](auto& c, const auto& o) { SwooshRModule().build(c, o.x3); }},
        {"GELU", [](auto& c, const auto& o) { GeluModule({1}).build(c, o.x3); }},
        {"SiLU", [](auto& c, const auto& o) { SiluModule().build(c, o.x3); }},
        {"GLU", [](auto& c, const auto& o) { GLUModule({}).build(c, o.x3); }},
        {"GEGLU", [](auto& c, const auto& o) { GegluModule().build(c, o.x3); }},
        {"PReLU", [](auto& c, const auto& o) { PReluModule({1}).build(c, o.x3, o.channels); }},
        {"PReLU same shape", [](auto& c, const auto& o) { PReluModule({1}).build(c, o.x3, o.x3); }},
        {"Snake1d", [](auto& c, const auto& o) { Snake1dModule({4}).build(c, o.x3, {o.channels, {}, false}); }},
        {"SnakeBeta1d",
         [](auto& c, const auto& o) { SnakeBeta1dModule({4, true}).build(c, o.x3, {o.channels, o.channels}); }},
        {"Embedding", [](auto& c, const auto& o) { EmbeddingModule({10, 6}).build(c, o.ids, o.table); }},
        {"PitchEmbed", [](auto& c, const auto& o) { PitchEmbedModule({10, 6}).build(c, o.ids, o.table); }},
        {"EnergyEmbed", [](auto& c, const auto& o) { EnergyEmbedModule({10, 6}).build(c, o.ids, o.table); }},
        {"CodebookLookup", [](auto& c, const auto& o) { CodebookLookupModule({10, 6}).build(c, o.ids, o.table); }},
        {"Reshape",
         [](auto& c, const auto& o) { ReshapeModule({TensorShape::from_dims({8, 6})}).build(c, o.x3); }},
        {"Transpose", [](auto& c, const auto& o) { TransposeModule({{0, 2, 1}, 3}).build(c, o.x3); }},
        {"Slice", [](auto& c, const auto& o) { SliceModule({1, 0, 2}).build(c, o.x3); }},
        {"Concat", [](auto& c, const auto& o) { ConcatModule({1, false}).build(c, o.x3, o.x3); }},
        {"Repeat",
         [](auto& c, const auto& o) { RepeatModule({TensorShape::from_dims({4, 4, 6})}).build(c, o.x3); }},
        {"Padding", [](auto& c, const auto& o) { PaddingModule({5}).build(c, o.x3); }},
        {"ReflectPad1d", [](auto& c, const auto& o) { ReflectPad1dModule({1, 1}).build(c, o.x3); }},
        {"Pad2d", [](auto& c, const auto& o) { Pad2dModule({1, 1, 1, 1}).build(c, o.x4); }},
        {"Interpolate1d", [](auto& c, const auto& o) { Interpolate1dModule({8, 1, false}).build(c, o.x3); }},
        {"NearestUpsample2d", [](auto& c, const auto& o) { NearestUpsample2dModule({3, 3}).build(c, o.x4); }},
        {"Masking", [](auto& c, const auto& o) { MaskingModule().build(c, o.x3, o.frame_mask); }},
    };
    return table;
}

// Runs each row twice, first with a context that has no ggml and then with the real one.
TEST(ModuleBuildTest, EveryModuleRefusesAContextWithoutGgmlBeforeAddingNodes) {
    ModuleGraph graph;
    // The operands have to be in the graph before the first count is taken.
    const Operands operands(graph);
    for (const auto& [name, build] : builds()) {
        SCOPED_TRACE(name);
        // Read again in each round, because the successful build at the end of the previous round
        // added tensors.
        const int before = graph.tensor_count();
        ModuleBuildContext no_graph;
        // The explicit capture gives the lambda a plain reference to the structured binding, which
        // not every compiler lets it capture directly.
        testing::expect_error([&, &build = build] { build(no_graph, operands); }, "ModuleBuildContext.ggml is null");
        EXPECT_EQ(graph.tensor_count(), before);
        // The same arguments build in a real context.
        EXPECT_NO_THROW(build(graph.context(), operands));
    }
}

// Element-wise modules keep dense operands as they are and copy transposed or offset views.
TEST(ModuleBuildTest, DenseCopiesOnlyForViews) {
    ModuleGraph graph;
    const Operands operands(graph);
    ModuleBuildContext& context = graph.context();
    // The same tensor pointer has to come back, so no copy node is added for a dense operand.
    EXPECT_EQ(make_dense(context, operands.x3).tensor, operands.x3.tensor);

    // [2, 6, 4] becomes [2, 4, 6] by swapping strides alone, so the elements no longer lie in
    // order in memory.
    const TensorValue transposed = TransposeModule({{0, 2, 1}, 3}).build(context, operands.square);
    const TensorValue copied = make_dense(context, transposed);
    // Three things together describe the copy: it is a new tensor, it is made by ggml's CONT op,
    // and it keeps the logical shape.
    EXPECT_NE(copied.tensor, transposed.tensor);
    EXPECT_EQ(copied.tensor->op, GGML_OP_CONT);
    EXPECT_EQ(copied.shape, transposed.shape);

    // Takes entries 1 and 2 of axis 1, giving [2, 2, 6]. The view starts 6 elements in and has
    // gaps between its two blocks.
    const TensorValue offset_view = SliceModule({1, 1, 2}).build(context, operands.x3);
    EXPECT_EQ(make_dense(context, offset_view).tensor->op, GGML_OP_CONT);

    // A leading-axis slice at offset 0 is contiguous and addressable: kept as it is.
    const TensorValue head = SliceModule({0, 0, 1}).build(context, operands.x3);
    // [1, 4, 6] covers the first 24 of the 48 values without a gap. Copying it would cost memory
    // and gain nothing.
    EXPECT_EQ(make_dense(context, head).tensor, head.tensor);

    const TensorValue sum = AddModule().build(context, operands.x3, operands.x3);
    // The module has to apply the same rule: a dense operand goes into the add node directly.
    EXPECT_EQ(sum.tensor->src[0], operands.x3.tensor);
    // inputs_as_is turns the copying off, so the view itself must become the operand although it
    // is neither contiguous nor at offset 0.
    const TensorValue as_is = MulModule{.broadcast_rhs = false, .inputs_as_is = true}.build(context, offset_view,
                                                                                            offset_view);
    EXPECT_EQ(as_is.tensor->src[0], offset_view.tensor);
    // With the default config the same view is copied first, so the product's operand is the CONT
    // node.
    const TensorValue dense = MulModule().build(context, offset_view, offset_view);
    EXPECT_EQ(dense.tensor->src[0]->op, GGML_OP_CONT);
}

}  // namespace
}  // namespace engine::modules
