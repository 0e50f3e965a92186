/*
 * Covers three kinds of padding: zero frames appended up to a target length, reflection at both
 * ends of the last axis, and padding on four sides of a rank 4 input. Reference cases are built,
 * checked for shape and type, and computed. Settings that are wrong by themselves must fail in the
 * constructor, while limits that depend on the input can only fail in build.
 */
#include "engine/modules/layout/padding_modules.h"

#include <gtest/gtest.h>

#include "engine/modules/layout/transpose_module.h"
#include "tests/engine/modules/module_test_support.h"

namespace engine::modules {
namespace {

using namespace testing;

const Fixture& padding_fixture() { return fixture_file("layout.json"); }

TEST(PaddingModuleTest, AppendsZeroFrames) {
    const char* name = "padding";
    ModuleGraph graph;
    const TensorValue input = padding_fixture().input(graph, name, "input");
    const TensorValue out =
        PaddingModule({padding_fixture().integer(name, "target_frames")}).build(graph.context(), input);
    expect_consistent(out, padding_fixture().expected_shape(name), GGML_TYPE_F32);
    // Already long enough: nothing added, still recorded F32.
    const TensorValue same = PaddingModule({3}).build(graph.context(), input);
    expect_consistent(same, input.shape, GGML_TYPE_F32);
    // Both outputs hang off the same input and are computed together; results come back in the
    // order of the list.
    const auto values = graph.compute_all({out, same});
    expect_close(values[0], padding_fixture().expected(name), 0, 0);
    // With nothing to pad, the expected values are the fixture's own input, read straight from the
    // case.
    expect_close(values[1], Fixture::floats(padding_fixture().at(name).require("input")), 0, 0);
}

TEST(ReflectPad1dModuleTest, MatchesReference) {
    for (const char* name : {"reflect_pad1d", "reflect_pad1d_widest"}) {
        SCOPED_TRACE(name);
        ModuleGraph graph;
        const ReflectPad1dModule module(
            {padding_fixture().integer(name, "pad_left"), padding_fixture().integer(name, "pad_right")});
        const TensorValue out = module.build(graph.context(), padding_fixture().input(graph, name, "input"));
        expect_consistent(out, padding_fixture().expected_shape(name), GGML_TYPE_F32);
        expect_close(graph.compute(out), padding_fixture().expected(name), 0, 0);
    }
}

// The reflecting kernel reads dense rows; a transposed view is copied first.
TEST(ReflectPad1dModuleTest, TransposedInput) {
    ModuleGraph graph;
    const TensorValue x = graph.input(TensorShape::from_dims({3, 2}), {1, 2, 3, 4, 5, 6});
    const TensorValue rows = TransposeModule({{1, 0}, 2}).build(graph.context(), x);  // [[1, 3, 5], [2, 4, 6]]
    const TensorValue out = ReflectPad1dModule({1, 1}).build(graph.context(), rows);
    expect_consistent(out, TensorShape::from_dims({2, 5}), GGML_TYPE_F32);
    // Reflection doesn't repeat the edge value: [1, 3, 5] padded by 1 and 1 gives [3, 1, 3, 5, 3],
    // not [1, 1, 3, 5, 5]. Reading the untransposed memory order would mix values of the two rows.
    EXPECT_EQ(graph.compute(out), (std::vector<float>{3, 1, 3, 5, 3, 4, 2, 4, 6, 4}));
}

TEST(Pad2dModuleTest, MatchesReference) {
    const char* name = "pad2d";
    ModuleGraph graph;
    const Fixture& f = padding_fixture();
    const Pad2dModule module({f.integer(name, "pad_left"), f.integer(name, "pad_right"), f.integer(name, "pad_top"),
                              f.integer(name, "pad_bottom")});
    const TensorValue out = module.build(graph.context(), f.input(graph, name, "input"));
    expect_consistent(out, f.expected_shape(name), GGML_TYPE_F32);
    expect_close(graph.compute(out), f.expected(name), 0, 0);
}

TEST(PaddingModulesTest, Refusals) {
    expect_error([] { PaddingModule({0}); }, "PaddingConfig.target_frames must be positive");
    expect_error([] { ReflectPad1dModule({-1, 0}); }, "ReflectPad1d padding must be non-negative");
    expect_error([] { ReflectPad1dModule({0, -1}); }, "ReflectPad1d padding must be non-negative");
    // One side is negative at a time and the others are zero, so a check that skips any one of the
    // four fields fails here.
    for (const Pad2dConfig config : {Pad2dConfig{-1, 0, 0, 0}, Pad2dConfig{0, -1, 0, 0}, Pad2dConfig{0, 0, -1, 0},
                                     Pad2dConfig{0, 0, 0, -1}}) {
        // The braces matter: with parentheses this statement would declare a variable named config
        // instead of constructing a module from it.
        expect_error([&] { Pad2dModule{config}; }, "Pad2d padding must be non-negative");
    }

    ModuleGraph graph;
    const TensorValue frames6 = core::make_tensor(graph.context(), GGML_TYPE_F32, TensorShape::from_dims({2, 6}));
    const TensorValue x3 = core::make_tensor(graph.context(), GGML_TYPE_F32, TensorShape::from_dims({2, 4, 3}));
    const char* reflect = "ReflectPad1d padding must be smaller than the input frame count";
    // Reflecting n frames reads indices 1 to n from the edge. With 6 frames the highest index is
    // 5, so a padding of 5 is the widest possible and 6 is refused, on either side.
    expect_error([&] { ReflectPad1dModule({6, 0}).build(graph.context(), frames6); }, reflect);
    expect_error([&] { ReflectPad1dModule({0, 6}).build(graph.context(), frames6); }, reflect);
    // Frames are axis 1, so x3 has 4 and a target of 3 would mean cutting one off; this module
    // only extends.
    expect_error([&] { PaddingModule({3}).build(graph.context(), x3); }, "Padding target_frames must be >= input frames");
    expect_error([&] { PaddingModule({5}).build(graph.context(), frames6); },
                 "input rank mismatch: expected between 3 and 3, got 2");
    expect_error([&] { Pad2dModule({1, 1, 1, 1}).build(graph.context(), x3); },
                 "input rank mismatch: expected between 4 and 4, got 3");
}

}  // namespace
}  // namespace engine::modules
