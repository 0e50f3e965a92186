/*
 * Tests transposed 1D convolution against stored torch results along the two routes a build can
 * take. The backend and the dilation choose between ggml's own transposed operator and a matrix
 * product followed by an overlap-add of columns. The helpers read configuration, weights and
 * expected values from one fixture case, a graph is built for a given backend, its nodes are
 * searched to prove which route was taken, and the result is computed and compared. The column
 * route is also called directly on a raw ggml tensor, and a depthwise variant that runs as an
 * ordinary depthwise convolution is checked last.
 */
#include "engine/modules/conv/conv_transpose1d_modules.h"

#include <gtest/gtest.h>

#include "engine/modules/elementwise/arithmetic_modules.h"
#include "tests/engine/modules/conv/conv_test_support.h"

namespace engine::modules {
namespace {

using core::BackendType;
using namespace testing;

const Fixture& transposed_fixture() { return fixture_file("conv1d_variants.json"); }

// The sizes come from the stored weight, laid out as [in_channels, out_channels, kernel_size], so
// configuration and weight cannot disagree. A weight of [3, 2, 4] gives 3 inputs, 2 outputs and 4
// taps.
ConvTranspose1dConfig transposed_case_config(const std::string& name, bool use_bias = true) {
    const TensorShape weight = Fixture::shape(transposed_fixture().at(name).require("weight"));
    return {.in_channels = weight.dims[0],
            .out_channels = weight.dims[1],
            .kernel_size = weight.dims[2],
            .stride = static_cast<std::int32_t>(transposed_fixture().integer(name, "stride")),
            .padding = static_cast<std::int32_t>(transposed_fixture().integer(name, "padding")),
            .dilation = static_cast<std::int32_t>(transposed_fixture().integer(name, "dilation")),
            .use_bias = use_bias};
}

// Parts left out stay empty optionals. Without a col2im_matrix the column path has to derive its
// matrix from the weight; a missing bias is skipped or refused, depending on the path.
ConvTranspose1dWeights weights_of(const TensorValue& weight, std::optional<TensorValue> bias = std::nullopt,
                                  std::optional<TensorValue> col2im_matrix = std::nullopt) {
    ConvTranspose1dWeights weights;
    weights.weight = weight;
    weights.bias = bias;
    weights.col2im_matrix = col2im_matrix;
    return weights;
}

ConvTranspose1dWeights transposed_case_weights(ModuleGraph& graph, const std::string& name,
                                    ggml_type weight_type = GGML_TYPE_F32) {
    return weights_of(transposed_fixture().input(graph, name, "weight", weight_type),
                      transposed_fixture().input(graph, name, "bias"));
}

// The reference with the bias taken off, for builds that skip an absent bias.
std::vector<float> transposed_without_bias(const std::string& name) {
    std::vector<float> values = transposed_fixture().expected(name);
    const std::vector<float> bias = Fixture::floats(transposed_fixture().at(name).require("bias"));
    const auto frames = static_cast<std::size_t>(transposed_fixture().expected_shape(name).dims[2]);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Values lie as [batch, channels, frames], so i / frames is the row and the remainder by
        // the bias length is its channel. With 2 channels of 10 frames, value 25 is in row 2,
        // which is channel 0 of the second batch item. One subtraction per value is enough because
        // the bias is added once to each output sample.
        values[i] -= bias[(i / frames) % bias.size()];
    }
    return values;
}

// The dilated case is used by the generic path alone, since a dilated configuration is not
// eligible for the column path.
const char* const kCases[] = {"conv_transpose1d_padded", "conv_transpose1d_unpadded", "conv_transpose1d_dilated",
                              "conv_transpose1d_vocoder"};

// Padding and dilation on the CPU: ggml's operator runs unpadded and the result is cropped,
// and a dilated kernel is spread with zeros between its taps.
TEST(ConvTranspose1dModuleTest, GenericPathMatchesTorch) {
    for (const char* name : kCases) {
        SCOPED_TRACE(name);
        ModuleGraph graph;
        const TensorValue input = transposed_fixture().input(graph, name, "input");
        const TensorValue out = ConvTranspose1dModule(transposed_case_config(name))
                                    .build(graph.context(), input, transposed_case_weights(graph, name));
        expect_consistent(out, transposed_fixture().expected_shape(name), GGML_TYPE_F32);
        const auto batch = static_cast<std::size_t>(input.shape.dims[0]);
        const auto transposed = nodes_with_op(out, GGML_OP_CONV_TRANSPOSE_1D);
        // One operator is expected for each batch item. The assertion ends the test on a mismatch,
        // because the next line reads the first entry.
        ASSERT_EQ(transposed.size(), batch);
        EXPECT_EQ(op_param(transposed[0], 1), 0);  // ggml's operator is always asked for padding 0
        // Joining the items pairwise takes one node fewer than there are items: none for batch 1,
        // two for batch 3. The batch is at least 1, so the unsigned subtraction cannot wrap.
        EXPECT_EQ(nodes_with_op(out, GGML_OP_CONCAT).size(), batch - 1);
        EXPECT_TRUE(nodes_with_op(out, GGML_OP_COL2IM_1D).empty());
        expect_close(graph.compute(out), transposed_fixture().expected(name));
    }
}

// The column path, built for GPU back ends, computed on the CPU.
TEST(ConvTranspose1dModuleTest, Col2imFastPathMatchesTorch) {
    for (const BackendType backend : {BackendType::vulkan, BackendType::metal, BackendType::cuda}) {
        for (const char* name : {"conv_transpose1d_padded", "conv_transpose1d_unpadded", "conv_transpose1d_vocoder"}) {
            SCOPED_TRACE(std::string(name) + " on " + std::to_string(static_cast<int>(backend)));
            ModuleGraph graph(backend);
            const TensorValue input = transposed_fixture().input(graph, name, "input");
            const TensorValue out = ConvTranspose1dModule(transposed_case_config(name))
                                        .build(graph.context(), input, transposed_case_weights(graph, name));
            expect_consistent(out, transposed_fixture().expected_shape(name), GGML_TYPE_F32);
            // The overlap-add also runs once per batch item. Together with the next check this
            // proves that the build did not fall back to the generic operator, which would give
            // the same numbers.
            EXPECT_EQ(nodes_with_op(out, GGML_OP_COL2IM_1D).size(), static_cast<std::size_t>(input.shape.dims[0]));
            EXPECT_TRUE(nodes_with_op(out, GGML_OP_CONV_TRANSPOSE_1D).empty());
            expect_close(graph.compute(out), transposed_fixture().expected(name));
        }
    }
}

TEST(ConvTranspose1dModuleTest, FramesTenStrideTwoKernelFour) {
    struct Case {
        BackendType backend;
        std::int32_t padding;
        std::int64_t frames;
    };
    // Ten frames at stride 2 under 4 taps span (10 - 1) * 2 + 4 = 22 samples, and a padding of 1
    // removes one at both ends, leaving 20. The CPU and Vulkan rows repeat the same numbers
    // because both paths have to agree on the length.
    for (const Case c : {Case{BackendType::cpu, 1, 20}, Case{BackendType::vulkan, 1, 20}, Case{BackendType::cpu, 0, 22},
                         Case{BackendType::vulkan, 0, 22}}) {
        ModuleGraph graph(c.backend);
        const ConvTranspose1dModule module({.in_channels = 1,
                                            .out_channels = 1,
                                            .kernel_size = 4,
                                            .stride = 2,
                                            .padding = c.padding,
                                            .dilation = 1,
                                            .use_bias = false});
        const TensorValue out =
            module.build(graph.context(), zeros(graph, {1, 1, 10}), weights_of(zeros(graph, {1, 1, 4})));
        EXPECT_EQ(out.shape, TensorShape::from_dims({1, 1, c.frames}));
    }
}

TEST(ConvTranspose1dModuleTest, FastPathEligibility) {
    struct Case {
        BackendType backend;
        std::int32_t dilation;
        bool eligible;
    };
    // Eligibility needs a listed GPU backend and a dilation of 1. Metal appears twice to show that
    // dilation 2 alone turns it off, and a backend such as sycl or best is not taken for a match.
    const Case cases[] = {
        {BackendType::cpu, 1, false},   {BackendType::cuda, 1, true},    {BackendType::hip, 1, true},
        {BackendType::vulkan, 1, true}, {BackendType::metal, 1, true},   {BackendType::metal, 2, false},
        {BackendType::best, 1, false},  {BackendType::webgpu, 1, false}, {BackendType::sycl, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.backend));
        // This context has no ggml context, so the decision has to rest on the backend type and
        // the configuration.
        core::ModuleBuildContext context;
        context.backend_type = c.backend;
        EXPECT_EQ(is_conv_transpose1d_col2im_fast_path_eligible(
                      context, {.in_channels = 2, .out_channels = 2, .kernel_size = 3, .dilation = c.dilation}),
                  c.eligible);
    }
}

// A ConvTranspose1d padded by 3 between other nodes of a CPU graph: twice the layer's output.
TEST(ConvTranspose1dModuleTest, PaddedLayerInsideALargerCpuGraph) {
    const char* name = "conv_transpose1d_vocoder";
    ModuleGraph graph;
    const TensorValue input = transposed_fixture().input(graph, name, "input");
    const TensorValue doubled_input = AddModule{}.build(graph.context(), input, input);
    ConvTranspose1dWeights weights = transposed_case_weights(graph, name);
    // The layer computes W * x + b, so its output doubles only if the bias doubles along with the
    // input: W * 2x + 2b = 2 * (W * x + b). The optional may be dereferenced because the helper
    // above filled it.
    weights.bias = AddModule{}.build(graph.context(), *weights.bias, *weights.bias);
    const TensorValue upsampled =
        ConvTranspose1dModule(transposed_case_config(name)).build(graph.context(), doubled_input, weights);
    // Adding zeros changes no value, but it makes the cropped result of the layer an operand of a
    // later node instead of the end of the graph.
    const TensorValue out = AddModule{}.build(graph.context(), upsampled, zeros(graph, {1, 4, 26}));
    std::vector<float> expected = transposed_fixture().expected(name);
    for (float& v : expected) {
        v *= 2.0f;
    }
    expect_close(graph.compute(out), expected);
}

// Column o * kernel_size + k of the prepacked matrix holds output channel o at tap k.
TEST(ConvTranspose1dModuleTest, PrepackedColumnMatrix) {
    const char* name = "conv_transpose1d_padded";
    const std::vector<float> w = Fixture::floats(transposed_fixture().at(name).require("weight"));  // [3, 2, 4]
    std::vector<float> matrix(w.size());
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t o = 0; o < 2; ++o) {
            for (std::size_t k = 0; k < 4; ++k) {
                // The weight is indexed as [input, output, tap] and the matrix as [output * 4 +
                // tap, input]. For i = 1, o = 1, k = 2 the value moves from (1 * 2 + 1) * 4 + 2 =
                // 14 to (1 * 4 + 2) * 3 + 1 = 19.
                matrix[(o * 4 + k) * 3 + i] = w[(i * 2 + o) * 4 + k];
            }
        }
    }
    ModuleGraph graph(BackendType::vulkan);
    ConvTranspose1dWeights weights = transposed_case_weights(graph, name);
    // The 8 is 2 output channels times 4 taps. The 3 input channels come last, which makes them
    // ggml's first extent, the one that a matrix product sums over.
    weights.col2im_matrix = graph.input(TensorShape::from_dims({8, 3}), matrix);
    const TensorValue out = ConvTranspose1dModule(transposed_case_config(name))
                                .build(graph.context(), transposed_fixture().input(graph, name, "input"), weights);
    // A permute node would mean that the matrix was derived from the weight again and the supplied
    // one was ignored.
    EXPECT_TRUE(nodes_with_op(out, GGML_OP_PERMUTE).empty());
    expect_close(graph.compute(out), transposed_fixture().expected(name));
}

TEST(ConvTranspose1dModuleTest, AbsentBias) {
    const char* name = "conv_transpose1d_padded";
    {
        // The generic path skips it.
        ModuleGraph graph;
        // The configuration still has use_bias set to true; just the tensor is missing. The
        // expected values are therefore the torch result less its bias.
        const TensorValue out = ConvTranspose1dModule(transposed_case_config(name))
                                    .build(graph.context(), transposed_fixture().input(graph, name, "input"),
                                           weights_of(transposed_fixture().input(graph, name, "weight")));
        expect_close(graph.compute(out), transposed_without_bias(name));
    }
    // The same operands on a column path backend are refused at build time, so a missing bias is
    // not handled alike on both paths.
    ModuleGraph graph(BackendType::metal);
    expect_error(
        [&] {
            ConvTranspose1dModule(transposed_case_config(name))
                .build(graph.context(), transposed_fixture().input(graph, name, "input"),
                       weights_of(transposed_fixture().input(graph, name, "weight")));
        },
        "ConvTranspose1dModule col2im fast path requires bias when use_bias is true");
}

// Which element type each path hands to its operator.
TEST(ConvTranspose1dModuleTest, WeightTypes) {
    struct Case {
        BackendType backend;
        ggml_type stored;
        ggml_type used;
    };
    // On the CPU the operator gets F16 as stored, and BF16 is converted to F16. The column path
    // widens both to F32 for its matrix product.
    const Case cases[] = {{BackendType::cpu, GGML_TYPE_F16, GGML_TYPE_F16},
                          {BackendType::cpu, GGML_TYPE_BF16, GGML_TYPE_F16},
                          {BackendType::vulkan, GGML_TYPE_BF16, GGML_TYPE_F32},
                          {BackendType::vulkan, GGML_TYPE_F16, GGML_TYPE_F32}};
    const char* name = "conv_transpose1d_padded";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(ggml_type_name(c.stored)) + " on " + std::to_string(static_cast<int>(c.backend)));
        ModuleGraph graph(c.backend);
        const TensorValue out = ConvTranspose1dModule(transposed_case_config(name))
                                    .build(graph.context(), transposed_fixture().input(graph, name, "input"),
                                           transposed_case_weights(graph, name, c.stored));
        const bool fast = c.backend != BackendType::cpu;
        // Both operators take the kernel as their first source, so src[0] shows the type after any
        // conversion. Calling at(0) throws if the expected node is absent, where plain indexing
        // would be undefined behaviour.
        const ggml_tensor* consumer =
            fast ? nodes_with_op(out, GGML_OP_MUL_MAT).at(0) : nodes_with_op(out, GGML_OP_CONV_TRANSPOSE_1D).at(0);
        EXPECT_EQ(consumer->src[0]->type, c.used);
        // BF16 keeps 8 significant bits, and widening it later does not bring the lost ones back,
        // so the limits are wider than in the F32 comparisons.
        expect_close(graph.compute(out), transposed_fixture().expected(name), 2e-2, 2e-2);
    }
}

TEST(ConvTranspose1dModuleTest, Refusals) {
    expect_error([] { ConvTranspose1dModule({.in_channels = 2, .out_channels = 0, .kernel_size = 3}); },
                 "ConvTranspose1dConfig dimensions must be positive");
    expect_error([] { ConvTranspose1dModule({.in_channels = 2, .out_channels = 2, .kernel_size = 3, .stride = 0}); },
                 "ConvTranspose1d stride and dilation must be positive");
    expect_error([] { ConvTranspose1dModule({.in_channels = 2, .out_channels = 2, .kernel_size = 3, .dilation = 0}); },
                 "ConvTranspose1d stride and dilation must be positive");

    ModuleGraph graph;
    core::ModuleBuildContext& cpu = graph.context();
    // A copy with another backend type builds into the same graph, so one set of operands serves
    // the checks of both paths.
    core::ModuleBuildContext vulkan = cpu;
    vulkan.backend_type = BackendType::vulkan;
    core::ModuleBuildContext null_context;
    const ConvTranspose1dConfig config{
        .in_channels = 3, .out_channels = 2, .kernel_size = 4, .stride = 2, .padding = 1};
    const ConvTranspose1dModule module(config);
    const TensorValue x = zeros(graph, {1, 3, 5});
    const TensorValue w = zeros(graph, {3, 2, 4});

    expect_error([&] { module.build(null_context, x, weights_of(w)); }, "ModuleBuildContext.ggml is null");
    expect_error(
        [&] {
            module.build(cpu, zeros(graph, {3, 5}), weights_of(w));
        },
        "input rank mismatch: expected between 3 and 3, got 2");
    expect_error(
        [&] {
            module.build(cpu, zeros(graph, {1, 2, 5}), weights_of(w));
        },
        "input shape mismatch: expected [1, 3, 5], got [1, 2, 5]");
    expect_error(
        [&] {
            module.build(cpu, x, weights_of(zeros(graph, {2, 3, 4})));
        },
        "weight shape mismatch: expected [3, 2, 4], got [2, 3, 4]");
    // The 24 values fill 3 * 2 * 4, so the shape is right and the element type is the one thing
    // left to refuse.
    expect_error([&] { module.build(cpu, x, weights_of(graph.input_i32(w.shape, std::vector<std::int32_t>(24)))); },
                 "ConvTranspose1dModule does not support weight type with the current ggml conv-transpose path: i32");
    expect_error(
        [&] {
            // The matrix has the right shape here and the wrong type, while the next check turns
            // that round. Both use the Vulkan context, whose path is the one that reads the
            // matrix.
            module.build(vulkan, x, weights_of(w, std::nullopt, zeros(graph, {8, 3}, GGML_TYPE_F16)));
        },
        "ConvTranspose1dModule col2im matrix must be F32");
    expect_error(
        [&] {
            module.build(vulkan, x, weights_of(w, std::nullopt, zeros(graph, {3, 8})));
        },
        "col2im matrix shape mismatch: expected [8, 3], got [3, 8]");
    ConvTranspose1dConfig biased = config;
    biased.use_bias = true;
    expect_error([&] { ConvTranspose1dModule(biased).build(vulkan, x, weights_of(w, zeros(graph, {3}))); },
                 "bias shape mismatch: expected [2], got [3]");

    // Frames removed at both ends beyond the whole signal.
    ConvTranspose1dConfig cropped_away = config;
    // Five frames at stride 2 under 4 taps span (5 - 1) * 2 + 4 = 12 samples; removing 6 at both
    // ends leaves 0, which is not a valid dimension.
    cropped_away.padding = 6;
    expect_error([&] { ConvTranspose1dModule(cropped_away).build(cpu, x, weights_of(w)); },
                 "Tensor dimensions must be positive");
    // The overlap-add operator would assert on a negative amount.
    ConvTranspose1dConfig negative = config;
    negative.padding = -1;
    // Both paths have to refuse this with the same message. By the length formula a padding of -1
    // would ask for 12 + 2 = 14 samples, more than the kernel reaches.
    for (core::ModuleBuildContext* context : {&cpu, &vulkan}) {
        expect_error([&] { ConvTranspose1dModule(negative).build(*context, x, weights_of(w)); },
                     "ConvTranspose1dModule padding must be non-negative");
    }
}

// The column path on a raw channel-fast input: ggml extents (in_channels, frames) in,
// (out_frames, out_channels) out.
TEST(ConvTranspose1dColumnPathTest, ChannelFastInput) {
    const char* name = "conv_transpose1d_vocoder";                                  // batch 1
    const TensorShape shape = Fixture::shape(transposed_fixture().at(name).require("input"));  // [1, 8, 7]
    const std::vector<float> x = Fixture::floats(transposed_fixture().at(name).require("input"));
    std::vector<float> channel_fast(x.size());
    for (std::int64_t c = 0; c < shape.dims[1]; ++c) {
        for (std::int64_t f = 0; f < shape.dims[2]; ++f) {
            // The stored order runs through the frames of one channel, and the target order
            // through the channels of one frame. Channel 2, frame 3 moves from 2 * 7 + 3 = 17 to 3
            // * 8 + 2 = 26.
            channel_fast[static_cast<std::size_t>(f * shape.dims[1] + c)] =
                x[static_cast<std::size_t>(c * shape.dims[2] + f)];
        }
    }
    ModuleGraph graph(BackendType::metal);
    // TensorShape lists the slowest dimension first and ggml the fastest, so [7, 8] here becomes
    // the ggml extents (8, 7), with channels first.
    const TensorValue input = graph.input(TensorShape::from_dims({shape.dims[2], shape.dims[1]}), channel_fast);
    ggml_tensor* out = conv_transpose1d_col2im_channel_fast(graph.context(), transposed_case_weights(graph, name),
                                                            input.tensor, transposed_case_config(name));
    const TensorShape expected = transposed_fixture().expected_shape(name);
    EXPECT_EQ(out->ne[0], expected.dims[2]);
    EXPECT_EQ(out->ne[1], expected.dims[1]);
    // The function returns a bare ggml tensor, so it is wrapped with its extents reversed before
    // it can be computed. The missing batch dimension does not matter to the comparison: with
    // batch 1 the flat order of the values is the same.
    expect_close(graph.compute(core::wrap_tensor(out, TensorShape::from_dims({expected.dims[1], expected.dims[2]}),
                                                 GGML_TYPE_F32)),
                 transposed_fixture().expected(name));
}

TEST(ConvTranspose1dColumnPathTest, Refusals) {
    const ConvTranspose1dConfig config{
        .in_channels = 3, .out_channels = 2, .kernel_size = 4, .stride = 2, .use_bias = true};
    ModuleGraph graph(BackendType::vulkan);
    // The type is changed on a copy, so the graph's own context stays eligible for the checks that
    // follow.
    core::ModuleBuildContext cpu = graph.context();
    cpu.backend_type = BackendType::cpu;
    const ConvTranspose1dWeights weights = weights_of(zeros(graph, {3, 2, 4}), zeros(graph, {2}));
    // [frames, channels] in this order gives the ggml extents (3, 5), which match the 3 input
    // channels. The refusals below vary one property of this input at a time.
    const TensorValue input = zeros(graph, {5, 3});
    const std::string bad_input =
        "conv_transpose1d_col2im_channel_fast requires contiguous F32 [in_channels, frames] input";

    expect_error([&] { conv_transpose1d_col2im_channel_fast(cpu, weights, input.tensor, config); },
                 "conv_transpose1d_col2im_channel_fast called with an ineligible config");
    expect_error([&] { conv_transpose1d_col2im_channel_fast(graph.context(), weights, nullptr, config); }, bad_input);
    expect_error(
        [&] {
            conv_transpose1d_col2im_channel_fast(graph.context(), weights, zeros(graph, {5, 3}, GGML_TYPE_F16).tensor,
                                                 config);
        },
        bad_input);
    expect_error(
        [&] {
            conv_transpose1d_col2im_channel_fast(graph.context(), weights, zeros(graph, {3, 5}).tensor, config);
        },
        bad_input);
    // The transpose gives the extents (3, 5) that the function asks for, but as a view with
    // swapped strides. Only the contiguity rule can refuse it; checking the extents alone would
    // let it through.
    ggml_tensor* transposed = ggml_transpose(graph.context().ggml, zeros(graph, {3, 5}).tensor);
    expect_error([&] { conv_transpose1d_col2im_channel_fast(graph.context(), weights, transposed, config); },
                 bad_input);
    expect_error(
        [&] {
            conv_transpose1d_col2im_channel_fast(graph.context(), weights_of(weights.weight), input.tensor, config);
        },
        "conv_transpose1d_col2im_channel_fast requires bias when use_bias is true");
}

// A transposed convolution equals an ordinary one over the input spread with zeros, provided that
// the taps run in reverse order. The weight goes in just as the fixture stores it, and unequal
// taps in the wrong order would show up in the computed values.
TEST(DepthwiseConvTranspose1dModuleTest, MatchesTorchWithReversedTaps) {
    const char* name = "depthwise_conv_transpose1d";
    const TensorShape input_shape = Fixture::shape(transposed_fixture().at(name).require("input"));  // [1, 3, 4]
    const TensorShape output_shape = transposed_fixture().expected_shape(name);                      // [1, 3, 13]
    for (const bool batched : {true, false}) {
        SCOPED_TRACE(batched);
        ModuleGraph graph;
        const auto& data = transposed_fixture().at(name);
        // With batch 1 the same 12 values fill both [1, 3, 4] and [3, 4], so both input ranks can
        // be compared with one reference.
        const TensorValue input =
            graph.input(batched ? input_shape : TensorShape::from_dims({3, 4}), Fixture::floats(data.require("input")));
        const DepthwiseConvTranspose1dWeights weights{transposed_fixture().input(graph, name, "weight"),
                                                      transposed_fixture().input(graph, name, "bias")};
        const TensorValue out = DepthwiseConvTranspose1dModule({.channels = 3, .kernel_size = 4, .stride = 3})
                                    .build(graph.context(), input, weights);
        // The spread signal of (4 - 1) * 3 + 1 = 10 samples grows by 4 - 1 = 3 under the kernel,
        // which gives 13. The output keeps the rank of the input.
        expect_consistent(out, batched ? output_shape : TensorShape::from_dims({3, 13}), GGML_TYPE_F32);
        // Four frames spread by 3 give a signal of 10 samples.
        EXPECT_EQ(nodes_with_op(out, GGML_OP_CONV_2D_DW).at(0)->src[1]->ne[0], 10);
        expect_close(graph.compute(out), transposed_fixture().expected(name));
    }
}

TEST(DepthwiseConvTranspose1dModuleTest, Refusals) {
    expect_error([] { DepthwiseConvTranspose1dModule({.channels = 0, .kernel_size = 3}); },
                 "DepthwiseConvTranspose1dConfig dimensions must be positive");
    expect_error([] { DepthwiseConvTranspose1dModule({.channels = 2, .kernel_size = 3, .stride = 0}); },
                 "DepthwiseConvTranspose1d stride must be positive");
    ModuleGraph graph;
    const DepthwiseConvTranspose1dModule module({.channels = 3, .kernel_size = 4, .stride = 3});
    const DepthwiseConvTranspose1dWeights weights{zeros(graph, {3, 1, 1, 4}), std::nullopt};
    expect_error(
        [&] {
            // The channels and frames are right, so this shows that a batch larger than 1 is
            // refused.
            module.build(graph.context(), zeros(graph, {2, 3, 4}), weights);
        },
        "input shape mismatch: expected [1, 3, 4], got [2, 3, 4]");
    expect_error(
        [&] {
            module.build(graph.context(), zeros(graph, {1, 1, 3, 4}), weights);
        },
        "input rank mismatch: expected between 2 and 3, got 4");
    expect_error(
        [&] {
            // The weight needs the extra unit dimension of [channels, 1, 1, kernel_size], even
            // though the three-dimensional form holds the same 12 values.
            module.build(graph.context(), zeros(graph, {3, 4}), {zeros(graph, {3, 1, 4}), std::nullopt});
        },
        "weight rank mismatch: expected [3, 1, 1, 4], got [3, 1, 4]");
}

}  // namespace
}  // namespace engine::modules
