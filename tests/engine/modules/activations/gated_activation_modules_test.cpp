/*
 * Checks the two gated activations, which split the last dimension in half and multiply one half
 * by a function of the other. Inputs from a fixture are built into a graph, the recorded shape and
 * type are checked, and the computed values are then compared with the reference. Further cases
 * cover half precision, a view that does not start at its source's first element, and the widths
 * and types that are refused.
 */
#include "engine/modules/activations/gated_activation_modules.h"

#include <gtest/gtest.h>

#include "engine/modules/layout/slice_module.h"
#include "tests/engine/modules/module_test_support.h"

namespace engine::modules {
namespace {

using namespace testing;

const Fixture& gated_fixture() { return fixture_file("activations.json"); }

// Copying the gate is a choice of graph layout and must not alter the result, so both settings are
// held to the same reference.
TEST(GLUModuleTest, MatchesReferenceWithAndWithoutGateCopy) {
    for (const char* name : {"glu_rank2", "glu_rank3"}) {
        for (const bool copy_gate : {false, true}) {
            SCOPED_TRACE(std::string(name) + (copy_gate ? " copy" : ""));
            ModuleGraph graph;
            const TensorValue out =
                GLUModule({copy_gate}).build(graph.context(), gated_fixture().input(graph, name, "input"));
            expect_consistent(out, gated_fixture().expected_shape(name), GGML_TYPE_F32);
            expect_close(graph.compute(out), gated_fixture().expected(name));
        }
    }
}

// The gate half sits H elements into each row whatever the element size.
TEST(GLUModuleTest, HalfPrecisionInputGivesTheF32Values) {
    const char* name = "glu_rank3";
    ModuleGraph graph;
    const TensorValue out =
        GLUModule({false}).build(graph.context(), gated_fixture().input(graph, name, "input", GGML_TYPE_F16));
    expect_consistent(out, gated_fixture().expected_shape(name), GGML_TYPE_F16);
    // Half precision carries about three decimal digits, so the tolerances are wider than the
    // defaults used for F32.
    expect_close(graph.compute(out), gated_fixture().expected(name), 2e-3, 2e-3);
}

// A slice is an offset view; it is made dense before the halves are taken.
TEST(GLUModuleTest, OffsetViewInput) {
    ModuleGraph graph;
    const TensorValue source = graph.input(TensorShape::from_dims({3, 4}), {9, 9, 9, 9, 1, 2, 0, 0, 3, 4, 0, 100});
    // Starting at row 1 and taking two rows leaves out the row of nines, which would show in the
    // result if the view's offset were lost.
    const TensorValue rows = SliceModule({0, 1, 2}).build(graph.context(), source);
    const TensorValue out = GLUModule({false}).build(graph.context(), rows);
    expect_consistent(out, TensorShape::from_dims({2, 2}), GGML_TYPE_F32);
    // The first two numbers of a row are scaled by the sigmoid of the last two. Row {1, 2, 0, 0}
    // gives 1 * 0.5 and 2 * 0.5; row {3, 4, 0, 100} gives 3 * 0.5 and 4 * 1, as sigmoid(100) is 1
    // in single precision.
    expect_close(graph.compute(out), {0.5f, 1.0f, 1.5f, 4.0f});
}

TEST(GLUModuleTest, OddWidthRefused) {
    ModuleGraph graph;
    const TensorValue x = graph.input(TensorShape::from_dims({2, 5}), std::vector<float>(10, 0.0f));
    expect_error([&] { GLUModule({false}).build(graph.context(), x); }, "GLU input last dimension must be even");
}

TEST(GegluModuleTest, MatchesReference) {
    const char* name = "geglu";
    ModuleGraph graph;
    const TensorValue out = GegluModule().build(graph.context(), gated_fixture().input(graph, name, "input"));
    expect_consistent(out, gated_fixture().expected_shape(name), GGML_TYPE_F32);
    expect_close(graph.compute(out), gated_fixture().expected(name));
}

TEST(GegluModuleTest, Refusals) {
    ModuleGraph graph;
    const char* message = "GEGLU requires an even last dimension and F16 or F32 input";
    // Each tensor breaks one condition: this one has an odd width but a valid type, the next an
    // even width but type BF16. Both must give the shared message.
    const TensorValue odd = graph.input(TensorShape::from_dims({2, 5}), std::vector<float>(10, 0.0f));
    const TensorValue bf16 =
        graph.input(TensorShape::from_dims({2, 4}), std::vector<float>(8, 0.0f), GGML_TYPE_BF16);
    expect_error([&] { GegluModule().build(graph.context(), odd); }, message);
    expect_error([&] { GegluModule().build(graph.context(), bf16); }, message);
    // The F16 counterpart of the refused BF16 tensor is accepted, keeps its type and has its width
    // halved from 4 to 2.
    const TensorValue half = graph.input(TensorShape::from_dims({2, 4}), std::vector<float>(8, 0.0f), GGML_TYPE_F16);
    expect_consistent(GegluModule().build(graph.context(), half), TensorShape::from_dims({2, 2}), GGML_TYPE_F16);
}

}  // namespace
}  // namespace engine::modules
