/*
 * Checks the 1d and 2d evaluation-mode batch norms against stored reference outputs, then checks
 * the messages they raise for bad configurations, inputs and weights. Numeric cases take input,
 * scale, bias and expected output from one fixture case, build into a ModuleGraph and compute on
 * the CPU. Refusal cases stop at construction or build, so their graph is never computed.
 */
#include "engine/modules/normalization/batch_norm_eval_modules.h"

#include <gtest/gtest.h>

#include "tests/engine/modules/module_test_support.h"

namespace engine::modules {
namespace {

using namespace testing;

const Fixture& batch_norm_fixture() { return fixture_file("normalization.json"); }

TEST(BatchNormEvalModulesTest, MatchTorchInEvalMode) {
    {
        ModuleGraph graph;
        const TensorValue input = batch_norm_fixture().input(graph, "batch_norm1d", "input");
        // The channel count is written out here, not read from the fixture, so it must follow the
        // fixture if its channel extent changes.
        const TensorValue out = BatchNorm1dEvalModule({.channels = 4})
                                    .build(graph.context(), input,
                                           {batch_norm_fixture().input(graph, "batch_norm1d", "scale"),
                                            batch_norm_fixture().input(graph, "batch_norm1d", "bias")});
        expect_consistent(out, input.shape, GGML_TYPE_F32);
        // Default tolerances apply: an expected value of 2.0 may be off by 1e-5 + 1e-5 * 2 = 3e-5.
        expect_close(graph.compute(out), batch_norm_fixture().expected("batch_norm1d"));
    }
    ModuleGraph graph;
    const TensorValue input = batch_norm_fixture().input(graph, "batch_norm2d", "input");
    const TensorValue out = BatchNorm2dEvalModule({.channels = 3})
                                .build(graph.context(), input,
                                       {batch_norm_fixture().input(graph, "batch_norm2d", "scale"),
                                        batch_norm_fixture().input(graph, "batch_norm2d", "bias")});
    expect_consistent(out, input.shape, GGML_TYPE_F32);
    expect_close(graph.compute(out), batch_norm_fixture().expected("batch_norm2d"));
}

TEST(BatchNormEvalModulesTest, Refusals) {
    expect_error([] { BatchNorm1dEvalModule({.channels = 0}); }, "BatchNorm1dEvalConfig.channels must be positive");
    expect_error([] { BatchNorm2dEvalModule({.channels = -2}); }, "BatchNorm2dEvalConfig.channels must be positive");

    ModuleGraph graph;
    // Axis 1 holds the channels, so this input has 3 and fits the vectors of 3 below; each build
    // can then break a chosen rule.
    const TensorValue rank3 = graph.input(TensorShape::from_dims({1, 3, 5}), std::vector<float>(15, 1.0f));
    const TensorValue vector = graph.input(TensorShape::from_dims({3}), std::vector<float>(3, 1.0f));
    expect_error(
        [&] {
            BatchNorm2dEvalModule({.channels = 3}).build(graph.context(), rank3, {vector, vector});
        },
        "input rank mismatch: expected between 4 and 4, got 3");
    expect_error(
        [&] {
            // The vectors hold 3 values and do not fit 4 channels either; the expected message
            // shows that the input is checked before the weights.
            BatchNorm1dEvalModule({.channels = 4}).build(graph.context(), rank3, {vector, vector});
        },
        "BatchNorm1dEval input channel count mismatch");
    expect_error(
        [&] {
            // Passing the input as its own scale gives a tensor with the right channel extent but
            // rank 3 instead of 1.
            BatchNorm1dEvalModule({.channels = 3}).build(graph.context(), rank3, {rank3, vector});
        },
        "scale rank mismatch: expected [3], got [1, 3, 5]");
    // The bias is required although the schema marks it optional.
    expect_error(
        [&] {
            BatchNorm1dEvalModule({.channels = 3}).build(graph.context(), rank3, {vector, {}});
        },
        "bias is invalid");
}

}  // namespace
}  // namespace engine::modules
