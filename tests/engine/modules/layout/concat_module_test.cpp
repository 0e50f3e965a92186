/*
 * Checks concatenation against reference cases from a JSON fixture and against a table of inputs
 * that must be refused. The value path declares both inputs in a fresh graph, builds the module,
 * inspects shape and type, then computes. The refusal path only builds, because the errors are due
 * before any computation.
 */
#include "engine/modules/layout/concat_module.h"

#include <gtest/gtest.h>

#include "tests/engine/modules/module_test_support.h"

namespace engine::modules {
namespace {

using namespace testing;

const Fixture& concat_fixture() { return fixture_file("layout.json"); }

TEST(ConcatModuleTest, MatchesReferenceWithAndWithoutTheLoweringHint) {
    for (const char* name : {"concat_axis1", "concat_axis_last"}) {
        for (const bool lowering : {false, true}) {
            SCOPED_TRACE(name);
            ModuleGraph graph;
            const ConcatModule module({static_cast<std::int32_t>(concat_fixture().integer(name, "axis")), lowering});
            const TensorValue out = module.build(graph.context(), concat_fixture().input(graph, name, "lhs"),
                                                 concat_fixture().input(graph, name, "rhs"));
            expect_consistent(out, concat_fixture().expected_shape(name), GGML_TYPE_F32);
            // ggml_concat keeps the axis in parameter slot 0, so the hint is looked for in slot 1.
            // It must not change the result: both settings are compared with the same expected
            // values.
            EXPECT_EQ(out.tensor->op_params[1], lowering ? 1 : 0);
            expect_close(graph.compute(out), concat_fixture().expected(name), 0, 0);
        }
    }
}

TEST(ConcatModuleTest, Refusals) {
    ModuleGraph graph;
    const auto make = [&](std::initializer_list<std::int64_t> dims, ggml_type type = GGML_TYPE_F32) {
        return core::make_tensor(graph.context(), type, TensorShape::from_dims(dims));
    };
    const TensorValue a = make({2, 3, 4});
    // Sizes may differ only along the axis. In the first row 3 and 5 can be joined on axis 1, but
    // the last dimension, 4 against 5, can't.
    const std::tuple<ConcatConfig, TensorValue, const char*> cases[] = {
        {{1, false}, make({2, 5, 5}), "Concat non-axis dimensions must match"},
        {{3, false}, make({2, 3, 4}), "Concat axis is out of bounds"},
        {{-1, false}, make({2, 3, 4}), "Concat axis is out of bounds"},
        {{1, false}, make({2, 3}), "Concat inputs must have the same rank"},
        // ggml's own check on this is an assertion that ends the process.
        {{1, false}, make({2, 5, 4}, GGML_TYPE_F16), "Concat inputs must have the same element type"},
    };
    for (const auto& [config, rhs, message] : cases) {
        // Counted after the table's tensors exist, so an unchanged count shows the refusal came
        // before build added a tensor.
        const int before = graph.tensor_count();
        // The init-captures are needed because a lambda can't capture structured bindings before
        // C++20.
        expect_error([&, &config = config, &rhs = rhs] { ConcatModule(config).build(graph.context(), a, rhs); },
                     message);
        EXPECT_EQ(graph.tensor_count(), before);
    }
    // F16 is accepted when both sides share it, and one tensor may serve as both operands: 4 + 4 =
    // 8 on axis 2.
    const TensorValue h = make({2, 3, 4}, GGML_TYPE_F16);
    expect_consistent(ConcatModule({2, false}).build(graph.context(), h, h), TensorShape::from_dims({2, 3, 8}),
                      GGML_TYPE_F16);
}

}  // namespace
}  // namespace engine::modules
