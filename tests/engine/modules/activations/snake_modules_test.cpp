/*
 * Tests the two periodic activations, Snake with one parameter per channel and SnakeBeta with two,
 * against reference values. Beyond the numbers, some tests walk the nodes that build left in the
 * ggml context, because the same values can be reached by different node sequences and the choice
 * of sequence is itself under test. The last test covers the size and shape checks of the
 * constructors and of build.
 */
#include "engine/modules/activations/snake_modules.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/engine/modules/module_test_support.h"

namespace engine::modules {
namespace {

using core::BackendType;
using namespace testing;

const Fixture& snake_fixture() { return fixture_file("activations.json"); }

TEST(Snake1dModuleTest, MatchesReference) {
    const char* name = "snake1d";
    const Fixture& f = snake_fixture();
    // The raw numbers are needed because one variant feeds the same alpha in a different shape
    // from the one in the fixture.
    const auto alpha_values = Fixture::floats(f.at(name).require("alpha"));
    // alpha as [C], as the broadcast shape [1, C, 1], and with a precomputed inverse.
    for (const int variant : {0, 1, 2}) {
        SCOPED_TRACE(variant);
        ModuleGraph graph;
        Snake1dWeights weights;
        weights.alpha = variant == 1 ? graph.input(TensorShape::from_dims({1, 4, 1}), alpha_values)
                                     : f.input(graph, name, "alpha");
        // The inverse and its flag are set together: with the flag false, build is given an empty
        // inverse elsewhere in these tests and does without it.
        if (variant == 2) {
            weights.inverse_alpha = f.input(graph, name, "inverse_alpha");
            weights.has_inverse_alpha = true;
        }
        const TensorValue out = Snake1dModule({4}).build(graph.context(), f.input(graph, name, "input"), weights);
        expect_consistent(out, f.expected_shape(name), GGML_TYPE_F32);
        // The walk has to follow build, which is what adds the nodes. It looks for a reshape whose
        // source is the alpha tensor itself.
        bool alpha_reshaped = false;
        for (ggml_tensor* t = ggml_get_first_tensor(graph.context().ggml); t != nullptr;
             t = ggml_get_next_tensor(graph.context().ggml, t)) {
            alpha_reshaped = alpha_reshaped || (t->op == GGML_OP_RESHAPE && t->src[0] == weights.alpha.tensor);
        }
        // Alpha as [4] must be reshaped to line up with the channel axis, while [1, 4, 1] already
        // broadcasts and should gain no extra node.
        EXPECT_EQ(alpha_reshaped, variant != 1);
        expect_close(graph.compute(out), f.expected(name));
    }
}

// Unlike GLU, this activation does not keep a half-precision type: F16 input and alpha give an F32
// result.
TEST(Snake1dModuleTest, HalfPrecisionInputIsComputedInF32) {
    const char* name = "snake1d";
    ModuleGraph graph;
    const TensorValue out = Snake1dModule({4}).build(
        graph.context(), snake_fixture().input(graph, name, "input", GGML_TYPE_F16),
        {snake_fixture().input(graph, name, "alpha", GGML_TYPE_F16), {}, false});
    expect_consistent(out, snake_fixture().expected_shape(name), GGML_TYPE_F32);
    // Input and alpha were rounded to half precision before the computation, so the result can
    // match the reference just within these wider tolerances.
    expect_close(graph.compute(out), snake_fixture().expected(name), 5e-3, 5e-3);
}

TEST(SnakeBeta1dModuleTest, MatchesReference) {
    for (const char* name : {"snake_beta1d_logscale", "snake_beta1d_rank2", "snake_beta1d_batched"}) {
        SCOPED_TRACE(name);
        ModuleGraph graph;
        // Whether the stored parameters are logarithms differs between the cases, so the setting
        // is read from the fixture along with the data.
        const SnakeBeta1dModule module({4, snake_fixture().flag(name, "logscale")});
        const TensorValue out =
            module.build(graph.context(), snake_fixture().input(graph, name, "input"),
                         {snake_fixture().input(graph, name, "alpha"), snake_fixture().input(graph, name, "beta")});
        expect_consistent(out, snake_fixture().expected_shape(name), GGML_TYPE_F32);
        expect_close(graph.compute(out), snake_fixture().expected(name));
    }
}

// The CUDA node sequence uses stock operations only, so it runs on the CPU here and must give
// the general path's values; batched inputs keep the general sequence on CUDA too.
TEST(SnakeBeta1dModuleTest, CudaSequenceEqualsGeneralPath) {
    for (const char* name : {"snake_beta1d_logscale", "snake_beta1d_rank2", "snake_beta1d_batched"}) {
        SCOPED_TRACE(name);
        std::vector<std::vector<float>> results;
        std::vector<bool> concatenated;
        // The order matters below: index 0 holds the CPU results and index 1 the CUDA ones.
        for (const BackendType backend : {BackendType::cpu, BackendType::cuda}) {
            ModuleGraph graph(backend);
            const SnakeBeta1dModule module({4, snake_fixture().flag(name, "logscale")});
            const TensorValue out =
                module.build(graph.context(), snake_fixture().input(graph, name, "input"),
                             {snake_fixture().input(graph, name, "alpha"), snake_fixture().input(graph, name, "beta")});
            // A concatenation node serves as the mark of the CUDA sequence. Without this check the
            // two results could agree simply because both graphs took the general path.
            bool has_concat = false;
            for (ggml_tensor* t = ggml_get_first_tensor(graph.context().ggml); t != nullptr;
                 t = ggml_get_next_tensor(graph.context().ggml, t)) {
                has_concat = has_concat || t->op == GGML_OP_CONCAT;
            }
            concatenated.push_back(has_concat);
            results.push_back(graph.compute(out));
        }
        EXPECT_FALSE(concatenated[0]);
        // The batched case must have no concatenation even for CUDA, since it stays on the general
        // sequence.
        EXPECT_EQ(concatenated[1], std::string(name) != "snake_beta1d_batched");
        // The two sequences may round differently along the way, so the values are compared with a
        // small tolerance rather than for equality.
        expect_close(results[1], results[0], 1e-6, 1e-6);
    }
}

// With logscale, stored zeros mean alpha = beta = 1.
TEST(SnakeBeta1dModuleTest, LogscaleZerosAreOnes) {
    const std::vector<float> x = {-2.0f, -0.5f, 0.0f, 0.75f, 1.5f, 3.0f};
    std::vector<std::vector<float>> results;
    for (const bool logscale : {true, false}) {
        ModuleGraph graph;
        // The same parameter value is stored as 0 for the logarithmic form and as 1 for the plain
        // one.
        const float parameter = logscale ? 0.0f : 1.0f;
        const TensorValue alpha = graph.input(TensorShape::from_dims({2}), {parameter, parameter});
        const TensorValue beta = graph.input(TensorShape::from_dims({2}), {parameter, parameter});
        const TensorValue out = SnakeBeta1dModule({2, logscale})
                                    .build(graph.context(), graph.input(TensorShape::from_dims({2, 3}), x), {alpha, beta});
        results.push_back(graph.compute(out));
    }
    // The exponential of zero is exactly one, so the two forms are expected to agree to the last
    // bit.
    EXPECT_EQ(results[0], results[1]);
    for (std::size_t i = 0; i < x.size(); ++i) {
        // With both parameters at one the function reduces to x + sin(x)^2. For x = -0.5 that is
        // -0.5 + 0.2298 = -0.2702.
        const double s = std::sin(static_cast<double>(x[i]));
        EXPECT_NEAR(results[0][i], x[i] + s * s, 1e-5);
    }
}

TEST(SnakeModulesTest, Refusals) {
    // Both constructors refuse a size below one, so no graph is needed yet; zero and a negative
    // number are each tried once.
    expect_error([] { Snake1dModule({0}); }, "Snake1dConfig.hidden_size must be positive");
    expect_error([] { SnakeBeta1dModule({-3}); }, "SnakeBeta1dConfig.hidden_size must be positive");

    ModuleGraph graph;
    // The refusals depend on shapes alone, so zeros will do; the number of values is derived from
    // the shape to keep the two in step.
    const auto zeros = [&](std::initializer_list<std::int64_t> dims) {
        const TensorShape shape = TensorShape::from_dims(dims);
        return graph.input(shape, std::vector<float>(static_cast<std::size_t>(shape.num_elements()), 0.0f));
    };
    const TensorValue x = zeros({1, 4, 6});
    const TensorValue c4 = zeros({4});
    const TensorValue c3 = zeros({3});
    // The single dimension equals the hidden size, yet the input is refused for its rank, which is
    // checked first.
    expect_error([&] { Snake1dModule({4}).build(graph.context(), zeros({4}), {c4, {}, false}); },
                 "input rank mismatch: expected between 2 and 4, got 1");
    // Alpha has four values and would not fit a hidden size of 5 either, so this message also
    // shows that the input is checked before alpha.
    expect_error([&] { Snake1dModule({5}).build(graph.context(), x, {c4, {}, false}); },
                 "Snake1d input hidden dimension mismatch");
    expect_error([&] { Snake1dModule({4}).build(graph.context(), x, {c3, {}, false}); },
                 "alpha shape mismatch: expected [4], got [3]");
    // The inverse is held to the same shape as alpha once its flag is true.
    expect_error([&] { Snake1dModule({4}).build(graph.context(), x, {c4, c3, true}); },
                 "inverse_alpha shape mismatch: expected [4], got [3]");
    expect_error([&] { SnakeBeta1dModule({5}).build(graph.context(), x, {c4, c4}); },
                 "SnakeBeta1d input hidden dimension mismatch");
    expect_error([&] { SnakeBeta1dModule({4}).build(graph.context(), x, {c3, c4}); },
                 "alpha shape mismatch: expected [4], got [3]");
    // Snake1d takes alpha as [1, 4, 1], but here beta must be one-dimensional. The four elements
    // are right, so the error speaks of rank.
    expect_error([&] { SnakeBeta1dModule({4}).build(graph.context(), x, {c4, zeros({1, 4, 1})}); },
                 "beta rank mismatch: expected [4], got [1, 4, 1]");
}

}  // namespace
}  // namespace engine::modules
