/*
 * Builds transposes and reshapes in a small graph and compares shape, element type, storage and
 * values with what is expected. A transpose is expected to be a view on its operand, and a reshape
 * to keep the elements in their order. Good cases go through a ModuleGraph and are mostly computed
 * as well, while refused ones run inside expect_error as a lambda paired with the expected
 * message.
 */
#include "engine/modules/layout/transpose_module.h"

#include <gtest/gtest.h>

#include "engine/modules/layout/reshape_module.h"
#include "tests/engine/modules/module_test_support.h"

namespace engine::modules {
namespace {

using namespace testing;

const Fixture& transpose_fixture() { return fixture_file("layout.json"); }

TEST(TransposeModuleTest, ViewsHoldThePermutedValues) {
    for (const char* name : {"transpose_rank3", "transpose_rank4"}) {
        SCOPED_TRACE(name);
        ModuleGraph graph;
        TransposeConfig config;
        const auto& axes = transpose_fixture().at(name).require("axes").as_array();
        config.rank = axes.size();
        for (std::size_t i = 0; i < axes.size(); ++i) {
            config.axes[i] = static_cast<std::int32_t>(axes[i].as_i64());
        }
        const TensorValue input = transpose_fixture().input(graph, name, "input");
        const TensorValue out = TransposeModule(config).build(graph.context(), input);
        expect_consistent(out, transpose_fixture().expected_shape(name), GGML_TYPE_F32);
        // ggml links a view of a view to the root tensor, so this comparison works because the
        // input is not itself a view.
        EXPECT_EQ(out.tensor->view_src, input.tensor) << "a view, nothing copied";
        expect_close(graph.compute(out), transpose_fixture().expected(name), 0, 0);
    }
}

TEST(TransposeModuleTest, KeepsTheElementType) {
    ModuleGraph graph;
    // No data is set, since only shape and type are read: axes {1, 0} turn [2, 3] into [3, 2].
    const TensorValue half = core::make_tensor(graph.context(), GGML_TYPE_F16, TensorShape::from_dims({2, 3}));
    expect_consistent(TransposeModule({{1, 0}, 2}).build(graph.context(), half), TensorShape::from_dims({3, 2}),
                      GGML_TYPE_F16);
}

TEST(TransposeModuleTest, Refusals) {
    ModuleGraph graph;
    const TensorValue x = core::make_tensor(graph.context(), GGML_TYPE_F32, TensorShape::from_dims({2, 3, 4}));
    // Against the rank-3 x: two axes are too few, a repeated 0 leaves axis 2 out, 3 is past the
    // last axis, and -1 is not counted from the end.
    const std::pair<TransposeConfig, const char*> cases[] = {
        {{{0, 1}, 2}, "Transpose config rank does not match input rank"},
        {{{0, 0, 1}, 3}, "Transpose axes must form a permutation"},
        {{{0, 1, 3}, 3}, "Transpose axis out of range"},
        {{{0, -1, 1}, 3}, "Transpose axis out of range"},
    };
    for (const auto& [config, message] : cases) {
        expect_error([&, &config = config] { TransposeModule(config).build(graph.context(), x); }, message);
    }
}

TEST(ReshapeModuleTest, ReinterpretsAndChecksTheCount) {
    ModuleGraph graph;
    const TensorValue x = graph.input(TensorShape::from_dims({2, 3}), {1, 2, 3, 4, 5, 6});
    const TensorValue out = ReshapeModule({TensorShape::from_dims({3, 1, 2})}).build(graph.context(), x);
    expect_consistent(out, TensorShape::from_dims({3, 1, 2}), GGML_TYPE_F32);
    // 4 x 2 = 8 elements cannot come from 6. The failed build shares its graph with out, which
    // must still compute afterwards.
    expect_error([&] { ReshapeModule({TensorShape::from_dims({4, 2})}).build(graph.context(), x); },
                 "Reshape element count mismatch");
    EXPECT_EQ(graph.compute(out), (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

}  // namespace
}  // namespace engine::modules
