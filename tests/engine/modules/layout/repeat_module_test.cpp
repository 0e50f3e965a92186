/*
 * Checks tiling against reference cases and two refused targets. The module is configured with the
 * full output shape, not with repeat counts, so the fixture's expected shape serves both as its
 * setting and as the shape to verify.
 */
#include "engine/modules/layout/repeat_module.h"

#include <gtest/gtest.h>

#include "tests/engine/modules/module_test_support.h"

namespace engine::modules {
namespace {

using namespace testing;

const Fixture& repeat_fixture() { return fixture_file("layout.json"); }

TEST(RepeatModuleTest, TilesMatchReference) {
    for (const char* name : {"repeat_rank2", "repeat_rank3"}) {
        SCOPED_TRACE(name);
        ModuleGraph graph;
        const TensorShape target = repeat_fixture().expected_shape(name);
        const TensorValue out =
            RepeatModule({target}).build(graph.context(), repeat_fixture().input(graph, name, "input"));
        expect_consistent(out, target, GGML_TYPE_F32);
        expect_close(graph.compute(out), repeat_fixture().expected(name), 0, 0);
    }
}

TEST(RepeatModuleTest, Refusals) {
    ModuleGraph graph;
    const TensorValue x = core::make_tensor(graph.context(), GGML_TYPE_F32, TensorShape::from_dims({1, 4}));
    // The first dimension is fine, 3 being a multiple of 1, but 6 is not a multiple of 4.
    expect_error([&] { RepeatModule({TensorShape::from_dims({3, 6})}).build(graph.context(), x); },
                 "Repeat output dimensions must be multiples of input dimensions");
    // The target would fit if [1, 4] were read as [1, 1, 4], but no leading dimension is added
    // implicitly.
    expect_error([&] { RepeatModule({TensorShape::from_dims({3, 1, 4})}).build(graph.context(), x); },
                 "Repeat output rank must match input rank");
}

}  // namespace
}  // namespace engine::modules
