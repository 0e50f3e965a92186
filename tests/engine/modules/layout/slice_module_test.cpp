/*
 * Checks slicing along one axis, given as axis, start and length. Reference cases confirm the
 * values and also that the result is a view on the input's memory, not a copy. A slice taken from
 * a transposed view and a table of bad ranges cover the cases where offsets are easiest to get
 * wrong.
 */
#include "engine/modules/layout/slice_module.h"

#include <gtest/gtest.h>

#include "engine/modules/layout/transpose_module.h"
#include "tests/engine/modules/module_test_support.h"

namespace engine::modules {
namespace {

using namespace testing;

const Fixture& slice_fixture() { return fixture_file("layout.json"); }

TEST(SliceModuleTest, ViewsMatchReference) {
    for (const char* name : {"slice_last", "slice_middle", "slice_first_rank4"}) {
        SCOPED_TRACE(name);
        ModuleGraph graph;
        const SliceConfig config{static_cast<std::int32_t>(slice_fixture().integer(name, "axis")),
                                 slice_fixture().integer(name, "start"), slice_fixture().integer(name, "length")};
        const TensorValue input = slice_fixture().input(graph, name, "input");
        const TensorValue out = SliceModule(config).build(graph.context(), input);
        expect_consistent(out, slice_fixture().expected_shape(name), GGML_TYPE_F32);
        // ggml points view_src at the tensor that owns the data, so this equality holds only
        // because the input isn't a view itself.
        EXPECT_EQ(out.tensor->view_src, input.tensor);
        expect_close(graph.compute(out), slice_fixture().expected(name), 0, 0);
    }
}

// A slice of a transposed view keeps the view's own strides.
TEST(SliceModuleTest, SliceOfATransposedView) {
    ModuleGraph graph;
    const TensorValue x = graph.input(TensorShape::from_dims({2, 3}), {1, 2, 3, 4, 5, 6});
    const TensorValue transposed = TransposeModule({{1, 0}, 2}).build(graph.context(), x);  // [[1,4],[2,5],[3,6]]
    const TensorValue out = SliceModule({0, 1, 2}).build(graph.context(), transposed);
    expect_consistent(out, TensorShape::from_dims({2, 2}), GGML_TYPE_F32);
    // Rows 1 and 2 of the transposed tensor are [2, 5] and [3, 6]. Treating the memory as dense
    // rows of two would give 3, 4, 5, 6 instead.
    EXPECT_EQ(graph.compute(out), (std::vector<float>{2, 5, 3, 6}));
}

TEST(SliceModuleTest, Refusals) {
    ModuleGraph graph;
    const TensorValue x = core::make_tensor(graph.context(), GGML_TYPE_F32, TensorShape::from_dims({1, 4, 5}));
    // On the last axis of size 5, start 4 with length 2 ends at 6. Start -1 with length 2 ends at
    // 1, so a check of the end alone would let it through.
    const std::pair<SliceConfig, const char*> cases[] = {
        {{2, 4, 2}, "Slice range is out of bounds"},
        {{2, -1, 2}, "Slice range is out of bounds"},
        {{-1, 0, 1}, "Slice axis is out of bounds"},
        {{3, 0, 1}, "Slice axis is out of bounds"},
        {{1, 0, 0}, "Slice length must be positive"},
    };
    for (const auto& [config, message] : cases) {
        expect_error([&, &config = config] { SliceModule(config).build(graph.context(), x); }, message);
    }
    // The largest valid range: 3 + 2 = 5 ends exactly at the axis size, so the bound has to be
    // inclusive.
    EXPECT_NO_THROW(SliceModule({2, 3, 2}).build(graph.context(), x));
}

}  // namespace
}  // namespace engine::modules
