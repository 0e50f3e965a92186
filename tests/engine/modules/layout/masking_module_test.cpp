/*
 * Checks frame masking on a fixture case, then the inputs it must refuse. The mask spans the first
 * two dimensions of a rank 3 input, so a [2, 3, 4] input takes a [2, 3] mask with one I32 value
 * per frame. Refusals are expected at build time and nothing is computed for them.
 */
#include "engine/modules/layout/masking_module.h"

#include <gtest/gtest.h>

#include "tests/engine/modules/module_test_support.h"

namespace engine::modules {
namespace {

using namespace testing;

const Fixture& masking_fixture() { return fixture_file("layout.json"); }

TEST(MaskingModuleTest, ZeroesMaskedFrames) {
    const char* name = "masking";
    ModuleGraph graph;
    const TensorValue out = MaskingModule().build(graph.context(), masking_fixture().input(graph, name, "input"),
                                                  masking_fixture().input_i32(graph, name, "mask"));
    expect_consistent(out, masking_fixture().expected_shape(name), GGML_TYPE_F32);
    expect_close(graph.compute(out), masking_fixture().expected(name), 0, 0);
}

TEST(MaskingModuleTest, Refusals) {
    ModuleGraph graph;
    const TensorValue x = core::make_tensor(graph.context(), GGML_TYPE_F32, TensorShape::from_dims({2, 3, 4}));
    const TensorValue mask = core::make_tensor(graph.context(), GGML_TYPE_I32, TensorShape::from_dims({2, 3}));
    const TensorValue float_mask = core::make_tensor(graph.context(), GGML_TYPE_F32, TensorShape::from_dims({2, 3}));
    // Wrong in type as well as shape, yet the shape message is expected below: the shape check has
    // to run before the type check.
    const TensorValue wrong_mask = core::make_tensor(graph.context(), GGML_TYPE_F32, TensorShape::from_dims({2, 4}));
    expect_error([&] { MaskingModule().build(graph.context(), x, float_mask); }, "Masking mask must be GGML_TYPE_I32");
    expect_error([&] { MaskingModule().build(graph.context(), x, wrong_mask); },
                 "mask shape mismatch: expected [2, 3], got [2, 4]");
    // A [batch, frames] input with a matching mask would otherwise reach ggml's tiling
    // assertion and end the process.
    const TensorValue x2 = core::make_tensor(graph.context(), GGML_TYPE_F32, TensorShape::from_dims({2, 3}));
    // Taken once x2 exists, so that only tensors added by build could change it.
    const int before = graph.tensor_count();
    // The mask is I32 and fits x2's [2, 3], which leaves the input's rank as the only thing to
    // refuse.
    expect_error([&] { MaskingModule().build(graph.context(), x2, mask); },
                 "Masking input rank mismatch: expected between 3 and 3, got 2");
    EXPECT_EQ(graph.tensor_count(), before);
}

}  // namespace
}  // namespace engine::modules
