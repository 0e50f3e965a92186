/*
 * Pins down how Conv1dModule turns one convolution into ggml nodes: a column matrix per batch
 * item, a product per kernel tap, in-place accumulation on Metal, or a BF16-rounded form. The
 * tests walk the graph back from the output, count the operations that tell these forms apart, and
 * compare computed values with conv.json or with a second build in the same graph. Weights often
 * go through a weight file and its store, which must be uploaded before a graph computes with
 * them. Several tests use tensors without data; those graphs are built and inspected but never
 * computed. The channel-fast function is tested separately at the end.
 */
#include "engine/modules/conv/conv1d_module.h"

#include <gtest/gtest.h>

#include "engine/core/tensor_transfer.h"
#include "ggml-ext-ops.h"
#include "tests/engine/modules/module_test_support.h"
#include "tests/engine/modules/module_weight_file.h"

namespace engine::modules {
namespace {

using namespace testing;
using assets::TensorStorageType;

const Fixture& conv1d_fixture() { return fixture_file("conv.json"); }

// Copies only the first rank entries, since the dims array of a shape has room for more dimensions
// than are in use.
std::vector<std::int64_t> dims_of(const TensorShape& shape) {
    return {shape.dims.begin(), shape.dims.begin() + static_cast<std::ptrdiff_t>(shape.rank)};
}

// Sizes are taken from the stored weight, laid out [out, in, kernel], so config and weight cannot
// disagree. Stride, padding and dilation cannot be seen from a shape and come from the case
// itself.
Conv1dConfig fixture_config(const std::string& name, bool use_bias) {
    const TensorShape weight = Fixture::shape(conv1d_fixture().at(name).require("weight"));
    return {.in_channels = weight.dims[1],
            .out_channels = weight.dims[0],
            .kernel_size = weight.dims[2],
            .stride = static_cast<std::int32_t>(conv1d_fixture().integer(name, "stride")),
            .padding = static_cast<std::int32_t>(conv1d_fixture().integer(name, "padding")),
            .dilation = static_cast<std::int32_t>(conv1d_fixture().integer(name, "dilation")),
            .use_bias = use_bias};
}

// A fixture case's weight and bias, read from a safetensors file into a weight store.
struct CaseWeights {
    // The file is created in the initialiser list because loading needs its store; both tensors
    // are then requested and uploaded together. The storage type applies to the weight alone,
    // while the bias is loaded as F32 with one value per output channel.
    CaseWeights(const std::string& name, TensorStorageType storage)
        : file({f32_entry("conv.weight", dims_of(Fixture::shape(conv1d_fixture().at(name).require("weight"))),
                          Fixture::floats(conv1d_fixture().at(name).require("weight"))),
                f32_entry("conv.bias", dims_of(Fixture::shape(conv1d_fixture().at(name).require("bias"))),
                          Fixture::floats(conv1d_fixture().at(name).require("bias")))}) {
        const TensorShape shape = Fixture::shape(conv1d_fixture().at(name).require("weight"));
        weights.weight = file.store().load_tensor(file.source(), "conv.weight", storage, dims_of(shape));
        weights.bias = file.store().load_f32_tensor(file.source(), "conv.bias", {shape.dims[0]});
        // Comes after both loads, so that a single upload covers weight and bias. A graph that
        // uses them can be computed from here on.
        file.store().upload();
    }

    // Kept beside the weights because they come from this file's store. A CaseWeights object
    // therefore has to live until the last graph using it is computed.
    WeightFile file;
    Conv1dWeights weights;
};

// The reference with the bias taken off again, for the lowerings that skip an absent bias.
std::vector<float> conv1d_without_bias(const std::string& name) {
    std::vector<float> values = conv1d_fixture().expected(name);
    const std::vector<float> bias = Fixture::floats(conv1d_fixture().at(name).require("bias"));
    const TensorShape shape = conv1d_fixture().expected_shape(name);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Values lie as [batch, out, frames], so i / frames counts channels across the whole batch
        // and the remainder wraps to the channel within an item. With 4 frames and 3 channels, i =
        // 13 gives 13 / 4 = 3 and 3 % 3 = 0, the first channel of item 1.
        values[i] -= bias[(i / static_cast<std::size_t>(shape.dims[2])) % bias.size()];
    }
    return values;
}

TEST(Conv1dModuleTest, PlainLoweringOneConvolutionPerBatchItem) {
    for (const char* name : {"plain_batch1", "plain_batch3"}) {
        SCOPED_TRACE(name);
        CaseWeights weights(name, TensorStorageType::native);
        ModuleGraph graph;
        const TensorValue input = conv1d_fixture().input(graph, name, "input");
        const TensorValue out = Conv1dModule(fixture_config(name, true)).build(graph.context(), input, weights.weights);
        expect_consistent(out, conv1d_fixture().expected_shape(name), GGML_TYPE_F32);
        // Each item gets its own column matrix and the results are joined pairwise: a batch of 3
        // needs 3 IM2COL and 2 CONCAT nodes, a batch of 1 needs no join.
        const auto batch = static_cast<std::size_t>(input.shape.dims[0]);
        EXPECT_EQ(nodes_with_op(out, GGML_OP_IM2COL).size(), batch);
        EXPECT_EQ(nodes_with_op(out, GGML_OP_CONCAT).size(), batch - 1);
        expect_close(graph.compute(out), conv1d_fixture().expected(name));
    }
}

TEST(Conv1dModuleTest, ForcedPerTapLoweringBuildsNoColumnMatrix) {
    // Loaded once and shared by the graphs of both backends; each iteration builds new nodes
    // around the same stored weights.
    CaseWeights weights("per_tap", TensorStorageType::native);
    for (const core::BackendType backend : {core::BackendType::cpu, core::BackendType::metal}) {
        SCOPED_TRACE(static_cast<int>(backend));
        ModuleGraph graph(backend);
        Conv1dConfig config = fixture_config("per_tap", true);
        // The flag chooses this lowering on both backends, including the CPU, where the plain test
        // above gets a column matrix without it.
        config.per_tap_lowering = true;
        const TensorValue out = Conv1dModule(config).build(
            graph.context(), conv1d_fixture().input(graph, "per_tap", "input"), weights.weights);
        expect_consistent(out, conv1d_fixture().expected_shape("per_tap"), GGML_TYPE_F32);
        EXPECT_TRUE(nodes_with_op(out, GGML_OP_IM2COL).empty());
        // Two items of three taps; 8 channels are too few for in-place accumulation on Metal.
        EXPECT_EQ(nodes_with_op(out, GGML_OP_MUL_MAT).size(), 6u);
        EXPECT_TRUE(nodes_with_op(out, GGML_OP_MUL_MAT_ACC).empty());
        expect_close(graph.compute(out), conv1d_fixture().expected("per_tap"));
    }
}

// On Metal a single contiguous F32 item with an F32 weight takes the per-tap lowering by
// itself; from 9 output frames and 64 channels the taps accumulate in place. The nodes are
// built for Metal and computed on the CPU, which has a kernel for the accumulation.
TEST(Conv1dModuleTest, MetalWholeInputPerTap) {
    struct Case {
        const char* name;
        std::size_t accumulations;
        std::size_t additions;
    };
    // Both rows have three taps. Accumulating, the first product starts the sum and the other two
    // add into it, which leaves the bias as the single ADD. Otherwise two ADD nodes join the three
    // products and the bias makes a third.
    for (const Case& c : {Case{"metal_accumulate", 2, 1}, Case{"metal_sum", 0, 3}}) {
        SCOPED_TRACE(c.name);
        CaseWeights weights(c.name, TensorStorageType::native);
        ModuleGraph graph(core::BackendType::metal);
        const TensorValue out =
            Conv1dModule(fixture_config(c.name, true))
                .build(graph.context(), conv1d_fixture().input(graph, c.name, "input"), weights.weights);
        EXPECT_TRUE(nodes_with_op(out, GGML_OP_IM2COL).empty());
        EXPECT_EQ(nodes_with_op(out, GGML_OP_MUL_MAT_ACC).size(), c.accumulations);
        EXPECT_EQ(nodes_with_op(out, GGML_OP_ADD).size(), c.additions);  // the bias is one of them
        expect_close(graph.compute(out), conv1d_fixture().expected(c.name));
    }
}

TEST(Conv1dModuleTest, MetalChoiceDependsOnFramesChannelsAndWeightType) {
    struct Case {
        const char* name;
        std::int64_t channels;
        std::int64_t frames;
        ggml_type weight_type;
        bool conv;
        bool accumulate;
    };
    // With kernel 3, stride one and no padding, 10 input frames give 10 - 3 + 1 = 8 output frames
    // and 11 give 9, the two sides of the accumulation limit. The first row still goes per tap,
    // only summed with ADD, so it expects neither a column matrix nor accumulation. The 16-frame
    // rows are long and wide enough to accumulate, so there the weight type alone causes the
    // change.
    const Case cases[] = {
        {"8 output frames", 64, 10, GGML_TYPE_F32, false, false},
        {"9 output frames", 64, 11, GGML_TYPE_F32, false, true},
        {"f16 weight", 64, 16, GGML_TYPE_F16, true, false},
        {"bf16 weight becomes f16", 64, 16, GGML_TYPE_BF16, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModuleGraph graph(core::BackendType::metal);
        // Input and weight have shape and type but no contents, which is enough because the
        // lowering is chosen while the graph is built.
        const TensorValue input =
            core::make_tensor(graph.context(), GGML_TYPE_F32, TensorShape::from_dims({1, c.channels, c.frames}));
        // No bias is given although the config asks for one; this lowering skips it, so it does
        // not affect the counted nodes.
        const Conv1dWeights weights{
            core::make_tensor(graph.context(), c.weight_type, TensorShape::from_dims({4, c.channels, 3})), {}};
        const TensorValue out =
            Conv1dModule({.in_channels = c.channels, .out_channels = 4, .kernel_size = 3, .use_bias = true})
                .build(graph.context(), input, weights);
        EXPECT_EQ(nodes_with_op(out, GGML_OP_IM2COL).size(), c.conv ? 1u : 0u);
        // Three taps make two accumulations, as the first product has nothing to add into.
        EXPECT_EQ(nodes_with_op(out, GGML_OP_MUL_MAT_ACC).size(), c.accumulate ? 2u : 0u);
    }
}

// Input, weight, products and bias rounded to BF16: every rounded value is exact against the
// emulation in the fixture, whether the weight arrives as F32 or BF16.
TEST(Conv1dModuleTest, Bf16RoundedIm2colLowering) {
    // The F32 weight is rounded during the build and the BF16 one was rounded on loading; the same
    // expected numbers have to come out of both.
    for (const TensorStorageType storage : {TensorStorageType::f32, TensorStorageType::bf16}) {
        SCOPED_TRACE(static_cast<int>(storage));
        CaseWeights weights("bf16_round", storage);
        ModuleGraph graph;
        Conv1dConfig config = fixture_config("bf16_round", true);
        config.bf16_round = true;
        const TensorValue out = Conv1dModule(config).build(
            graph.context(), conv1d_fixture().input(graph, "bf16_round", "input"), weights.weights);
        expect_consistent(out, conv1d_fixture().expected_shape("bf16_round"), GGML_TYPE_F32);

        // Per item: the rounded input and the rounded product, as further outputs.
        std::vector<TensorValue> outputs{out};
        // Rounding also happens to other tensors, so the source tells the wanted nodes apart: a
        // view is one batch item of the input, a MUL_MAT is the product before the bias.
        for (ggml_tensor* node : nodes_with_unary(out, GGML_UNARY_OP_ROUND_BF16)) {
            const ggml_tensor* src = node->src[0];
            if (src->op == GGML_OP_VIEW || src->op == GGML_OP_MUL_MAT) {
                // ggml lists the fastest-varying dimension first and TensorShape lists it last,
                // hence ne[1] before ne[0].
                outputs.push_back(
                    core::wrap_tensor(node, TensorShape::from_dims({node->ne[1], node->ne[0]}), GGML_TYPE_F32));
            }
        }
        // One final output plus a rounded input and a rounded product for each of the two items: 1
        // + 2 * 2 = 5. Stops here if the graph has another form, as the comparisons below would
        // then mix up tensors.
        ASSERT_EQ(outputs.size(), 5u);
        const auto values = graph.compute_all(outputs);
        // Compared for equality without a tolerance, which would hide a missing rounding step.
        EXPECT_EQ(values[0], conv1d_fixture().expected("bf16_round"));
        const std::vector<float> rounded_input = conv1d_fixture().expected("bf16_round", "rounded_input");
        const std::vector<float> unbiased = conv1d_fixture().expected("bf16_round", "unbiased");
        std::vector<float> inputs;
        std::vector<float> products;
        for (std::size_t i = 1; i < values.size(); ++i) {
            // Pieces are appended in the order the nodes were found, so item 0 must come before
            // item 1 to match the fixture, which stores the batch in one flat array.
            auto& into = outputs[i].tensor->src[0]->op == GGML_OP_VIEW ? inputs : products;
            into.insert(into.end(), values[i].begin(), values[i].end());
        }
        EXPECT_EQ(inputs, rounded_input);
        EXPECT_EQ(products, unbiased);
    }
}

// CUDA builds the column matrix in BF16 directly; built here, not computed.
TEST(Conv1dModuleTest, Bf16RoundedColumnsOnCuda) {
    ModuleGraph graph(core::BackendType::cuda);
    const TensorValue input = core::make_tensor(graph.context(), GGML_TYPE_F32, TensorShape::from_dims({2, 4, 12}));
    const Conv1dWeights weights{core::make_tensor(graph.context(), GGML_TYPE_F32, TensorShape::from_dims({3, 4, 3})),
                                core::make_tensor(graph.context(), GGML_TYPE_F32, TensorShape::from_dims({3}))};
    // Padding 1 with kernel 3 keeps the length: 12 + 2 - 3 + 1 = 12 frames.
    const TensorValue out =
        Conv1dModule(
            {.in_channels = 4, .out_channels = 3, .kernel_size = 3, .padding = 1, .use_bias = true, .bf16_round = true})
            .build(graph.context(), input, weights);
    expect_consistent(out, TensorShape::from_dims({2, 3, 12}), GGML_TYPE_F32);
    const auto columns = nodes_with_op(out, GGML_OP_IM2COL);
    // One column matrix per batch item, as in the unrounded form.
    ASSERT_EQ(columns.size(), 2u);
    for (const ggml_tensor* node : columns) {
        EXPECT_EQ(node->type, GGML_TYPE_BF16);
        EXPECT_EQ(node->src[1]->op, GGML_OP_VIEW);  // the item itself, not a rounded copy
    }
}

TEST(Conv1dModuleTest, AbsentBiasSkippedExceptWhenRoundingToBf16) {
    for (const char* name : {"plain_batch3", "per_tap"}) {
        SCOPED_TRACE(name);
        CaseWeights weights(name, TensorStorageType::native);
        // Only the weight set changes; the config still has use_bias true, so this is the case of
        // a bias that is asked for but not given.
        weights.weights.bias.reset();
        ModuleGraph graph;
        Conv1dConfig config = fixture_config(name, true);
        config.per_tap_lowering = std::string(name) == "per_tap";
        const TensorValue out =
            Conv1dModule(config).build(graph.context(), conv1d_fixture().input(graph, name, "input"), weights.weights);
        // The reference was made with a bias, so it is taken off before comparing.
        expect_close(graph.compute(out), conv1d_without_bias(name));
    }
    // The rounded form adds its bias as a step of its own and refuses to run without one, where
    // the two lowerings above leave it out.
    ModuleGraph graph;
    Conv1dConfig config = fixture_config("bf16_round", true);
    config.bf16_round = true;
    const TensorValue input = conv1d_fixture().input(graph, "bf16_round", "input");
    const Conv1dWeights weights{conv1d_fixture().input(graph, "bf16_round", "weight"), {}};
    expect_error([&] { Conv1dModule(config).build(graph.context(), input, weights); }, "Conv1d bias is required");
}

// Quantised weights are dequantised, BF16 ones widened; both give what their F32 values give.
TEST(Conv1dModuleTest, WeightTypes) {
    const std::vector<float> weight_values = [] {
        // A kernel of 32 is used because Q8_0 packs values in blocks of 32 along a row, and a row
        // has to fill whole blocks.
        std::vector<float> v(2 * 2 * 32);
        for (std::size_t i = 0; i < v.size(); ++i) {
            // Gives multiples of 1/16 from -11/16 to 11/16; i = 1 gives 37 % 23 = 14, then 3/16.
            // Such short fractions fit BF16 exactly, so the BF16 weight can be compared with the
            // original values. The cast to int comes before the subtraction, which would wrap
            // around in an unsigned type.
            v[i] = static_cast<float>(static_cast<int>(i * 37 % 23) - 11) / 16.0f;
        }
        return v;
    }();
    WeightFile file({f32_entry("w", {2, 2, 32}, weight_values)});
    const TensorValue q8 = file.store().load_tensor(file.source(), "w", TensorStorageType::q8_0, {2, 2, 32});
    const TensorValue bf = file.store().load_tensor(file.source(), "w", TensorStorageType::bf16, {2, 2, 32});
    file.store().upload();
    // Confirms that the store really converted the tensors; with F32 left in place the cases below
    // would pass without testing anything.
    ASSERT_EQ(q8.type, GGML_TYPE_Q8_0);
    ASSERT_EQ(bf.type, GGML_TYPE_BF16);
    const std::vector<std::uint8_t> q8_bytes = core::read_tensor_bytes(q8.tensor);
    std::vector<float> dequantised(weight_values.size());
    // Decodes the stored blocks back to floats. Quantising loses precision, so the reference has
    // to use these values and not weight_values, or the loss would count as an error of the
    // convolution.
    ggml_get_type_traits(GGML_TYPE_Q8_0)
        ->to_float(q8_bytes.data(), dequantised.data(), static_cast<std::int64_t>(dequantised.size()));

    std::vector<float> signal(2 * 40);
    for (std::size_t i = 0; i < signal.size(); ++i) {
        signal[i] = static_cast<float>(static_cast<int>(i * 13 % 17) - 8) / 8.0f;
    }
    struct Case {
        const char* name;
        TensorValue weight;
        std::vector<float> equivalent;
        bool per_tap;
    };
    const Case cases[] = {{"q8_0", q8, dequantised, false},
                          {"q8_0 per tap", q8, dequantised, true},
                          {"bf16 per tap", bf, weight_values, true}};
    // Leaves per_tap_lowering off, so the reference builds use the ordinary path with a plain F32
    // weight. With 40 frames and kernel 32 there are 40 - 32 + 1 = 9 output frames.
    const Conv1dConfig config{.in_channels = 2, .out_channels = 2, .kernel_size = 32};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModuleGraph graph;
        Conv1dConfig lowering = config;
        lowering.per_tap_lowering = c.per_tap;
        const TensorShape shape = TensorShape::from_dims({1, 2, 40});
        const TensorValue out =
            Conv1dModule(lowering).build(graph.context(), graph.input(shape, signal), {c.weight, {}});
        const TensorValue reference =
            Conv1dModule(config).build(graph.context(), graph.input(shape, signal),
                                       {graph.input(TensorShape::from_dims({2, 2, 32}), c.equivalent), {}});
        // Both results come from one run over the same signal, so weight type and lowering are the
        // only differences.
        const auto values = graph.compute_all({out, reference});
        expect_close(values[0], values[1]);
    }

    ModuleGraph graph;
    const TensorValue input = core::make_tensor(graph.context(), GGML_TYPE_F32, TensorShape::from_dims({1, 2, 40}));
    // Integer weights have no conversion to a type the convolution can use. The shape is right, so
    // the refusal is about the type, whose name ends the message.
    const TensorValue i32 = core::make_tensor(graph.context(), GGML_TYPE_I32, TensorShape::from_dims({2, 2, 32}));
    expect_error(
        [&] {
            Conv1dModule(config).build(graph.context(), input, {i32, {}});
        },
        "Conv1dModule does not support weight type with the current ggml conv path: i32");
}

TEST(Conv1dModuleTest, F16InputIsConvolvedInF32) {
    CaseWeights weights("plain_batch1", TensorStorageType::native);
    ModuleGraph graph;
    const Conv1dConfig config = fixture_config("plain_batch1", true);
    std::vector<float> halves = Fixture::floats(conv1d_fixture().at("plain_batch1").require("input"));
    for (float& v : halves) {
        // Rounds each value to F16 and back, so the F32 reference starts from exactly what the F16
        // input holds. Without this the input rounding would be added to the difference.
        v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
    }
    const TensorShape shape = Fixture::shape(conv1d_fixture().at("plain_batch1").require("input"));
    const TensorValue out =
        Conv1dModule(config).build(graph.context(), graph.input(shape, halves, GGML_TYPE_F16), weights.weights);
    const TensorValue reference =
        Conv1dModule(config).build(graph.context(), graph.input(shape, halves), weights.weights);
    // The output is F32 even though the input was F16.
    expect_consistent(out, reference.shape, GGML_TYPE_F32);
    const auto values = graph.compute_all({out, reference});
    expect_close(values[0], values[1]);
}

TEST(Conv1dModuleTest, OutputFramesAndRefusals) {
    const Conv1dConfig strided{.in_channels = 2, .out_channels = 3, .kernel_size = 3, .stride = 2};
    // (10 - 3) / 2 + 1 with integer division is 3 + 1 = 4; the tenth frame is left over because no
    // full step reaches it. The build below must arrive at the same length.
    EXPECT_EQ(conv1d_output_frames(10, strided), 4);
    ModuleGraph graph;
    const TensorValue ten = core::make_tensor(graph.context(), GGML_TYPE_F32, TensorShape::from_dims({1, 2, 10}));
    const TensorValue weight = core::make_tensor(graph.context(), GGML_TYPE_F32, TensorShape::from_dims({3, 2, 3}));
    expect_consistent(Conv1dModule(strided).build(graph.context(), ten, {weight, {}}),
                      TensorShape::from_dims({1, 3, 4}), GGML_TYPE_F32);

    const TensorValue two = core::make_tensor(graph.context(), GGML_TYPE_F32, TensorShape::from_dims({1, 2, 2}));
    // Kernel 5 needs a weight of its own width, so that the shape check on the weight passes and
    // the input length is what fails: 2 - 5 + 1 = -2 frames. The message comes from creating the
    // output shape.
    const TensorValue wide = core::make_tensor(graph.context(), GGML_TYPE_F32, TensorShape::from_dims({3, 2, 5}));
    expect_error(
        [&] {
            Conv1dModule({.in_channels = 2, .out_channels = 3, .kernel_size = 5})
                .build(graph.context(), two, {wide, {}});
        },
        "Tensor dimensions must be positive");
    core::ModuleBuildContext no_ggml;
    expect_error([&] { Conv1dModule(strided).build(no_ggml, ten, {weight, {}}); }, "ModuleBuildContext.ggml is null");
    // The expected shape repeats the input's own 10 frames, as any length is accepted; the
    // channels differ, 4 against 2. The weight does not fit this config either, but the input is
    // checked first.
    expect_error(
        [&] {
            Conv1dModule({.in_channels = 4, .out_channels = 3, .kernel_size = 3})
                .build(graph.context(), ten, {weight, {}});
        },
        "input shape mismatch: expected [1, 4, 10], got [1, 2, 10]");
    // The input fits now, and the weight has a kernel of 3 where the config says 5.
    expect_error(
        [&] {
            Conv1dModule({.in_channels = 2, .out_channels = 3, .kernel_size = 5})
                .build(graph.context(), ten, {weight, {}});
        },
        "weight shape mismatch: expected [3, 2, 5], got [3, 2, 3]");

    struct ConfigCase {
        Conv1dConfig config;
        const char* message;
    };
    const char* per_tap = "Conv1d per-tap lowering requires stride one, pre-padding and F32 compute";
    // The first three rows each break one condition of the per-tap form, namely padding, stride
    // and rounding, and share one message. The other rows set a size, the stride or the dilation
    // to zero.
    const ConfigCase configs[] = {
        {{.in_channels = 2, .out_channels = 3, .kernel_size = 3, .padding = 1, .per_tap_lowering = true}, per_tap},
        {{.in_channels = 2, .out_channels = 3, .kernel_size = 3, .stride = 2, .per_tap_lowering = true}, per_tap},
        {{.in_channels = 2, .out_channels = 3, .kernel_size = 3, .bf16_round = true, .per_tap_lowering = true},
         per_tap},
        {{.in_channels = 0, .out_channels = 3, .kernel_size = 3}, "Conv1dConfig dimensions must be positive"},
        {{.in_channels = 2, .out_channels = 3, .kernel_size = 0}, "Conv1dConfig dimensions must be positive"},
        {{.in_channels = 2, .out_channels = 3, .kernel_size = 3, .stride = 0},
         "Conv1d stride and dilation must be positive"},
        {{.in_channels = 2, .out_channels = 3, .kernel_size = 3, .dilation = 0},
         "Conv1d stride and dilation must be positive"},
    };
    for (const ConfigCase& c : configs) {
        // Construction alone must fail; no graph or weights are involved.
        expect_error([&] { Conv1dModule module(c.config); }, c.message);
    }
}

TEST(Conv1dPertapChannelFastTest, ConvolvesChannelFastInput) {
    CaseWeights weights("per_tap", TensorStorageType::native);
    const Conv1dConfig config = fixture_config("per_tap", true);
    const TensorShape shape = Fixture::shape(conv1d_fixture().at("per_tap").require("input"));
    const auto channels = static_cast<std::size_t>(shape.dims[1]);
    const auto frames = static_cast<std::size_t>(shape.dims[2]);
    // Item 0 laid out frame after frame.
    const std::vector<float> values = Fixture::floats(conv1d_fixture().at("per_tap").require("input"));
    // Holds one item, channels * frames values, since the function takes a matrix without a batch
    // dimension.
    std::vector<float> channel_fast(channels * frames);
    for (std::size_t c = 0; c < channels; ++c) {
        for (std::size_t t = 0; t < frames; ++t) {
            // Swaps the two axes: with 8 channels, channel 2 of frame 1 moves to 1 * 8 + 2 = 10.
            channel_fast[t * channels + c] = values[c * frames + t];
        }
    }
    ModuleGraph graph;
    // Frames come first in the shape, so channels vary fastest in memory and become ne[0] in ggml.
    const TensorValue input = graph.input(TensorShape::from_dims({shape.dims[2], shape.dims[1]}), channel_fast);
    // Returns a bare ggml tensor, which has to be wrapped with its [frames, channels] shape before
    // the graph helper can compute it.
    ggml_tensor* result = conv1d_pertap_channel_fast(graph.context(), weights.weights, input.tensor, config);
    const TensorShape out_shape = conv1d_fixture().expected_shape("per_tap");
    const std::int64_t out_frames = out_shape.dims[2];
    const std::int64_t out_channels = out_shape.dims[1];
    const std::vector<float> got =
        graph.compute(core::wrap_tensor(result, TensorShape::from_dims({out_frames, out_channels}), GGML_TYPE_F32));
    const std::vector<float> expected = conv1d_fixture().expected("per_tap");
    // Sized by the computed result, which covers item 0 only, while the expected array also holds
    // the second item. The loops below turn that first item into the channel-fast order.
    std::vector<float> item0(got.size());
    for (std::int64_t o = 0; o < out_channels; ++o) {
        for (std::int64_t t = 0; t < out_frames; ++t) {
            item0[static_cast<std::size_t>(t * out_channels + o)] =
                expected[static_cast<std::size_t>(o * out_frames + t)];
        }
    }
    expect_close(got, item0);
}

TEST(Conv1dPertapChannelFastTest, Refusals) {
    ModuleGraph graph;
    const Conv1dConfig config{.in_channels = 4, .out_channels = 2, .kernel_size = 5, .use_bias = true};
    const TensorValue weight = core::make_tensor(graph.context(), GGML_TYPE_F32, TensorShape::from_dims({2, 4, 5}));
    const TensorValue frames = core::make_tensor(graph.context(), GGML_TYPE_F32, TensorShape::from_dims({12, 4}));
    const TensorValue halves = core::make_tensor(graph.context(), GGML_TYPE_F16, TensorShape::from_dims({12, 4}));
    const TensorValue wide = core::make_tensor(graph.context(), GGML_TYPE_F32, TensorShape::from_dims({12, 5}));
    const TensorValue short_input = core::make_tensor(graph.context(), GGML_TYPE_F32, TensorShape::from_dims({2, 4}));
    // Transposing a [4, 12] tensor gives the right shape, 12 frames of 4 channels, but only by
    // exchanging strides. The data is then not contiguous, which is the one thing wrong with it.
    ggml_tensor* transposed =
        ggml_transpose(graph.context().ggml,
                       core::make_tensor(graph.context(), GGML_TYPE_F32, TensorShape::from_dims({4, 12})).tensor);
    Conv1dConfig padded = config;
    padded.padding = 1;
    Conv1dConfig strided = config;
    strided.stride = 2;
    Conv1dConfig dilated = config;
    // The cases pass no bias, so it is switched off here to leave the length as the only fault.
    // Kernel 5 with dilation 3 spans 3 * (5 - 1) + 1 = 13 frames, one more than the 12 given.
    dilated.use_bias = false;
    dilated.dilation = 3;  // reaches 13 frames
    struct Case {
        const char* name;
        Conv1dConfig config;
        ggml_tensor* input;
        const char* message;
    };
    const char* layout = "conv1d_pertap_channel_fast requires contiguous F32 [in_channels, frames] input";
    const char* too_short = "conv1d_pertap_channel_fast input has fewer frames than the kernel spans";
    // Most rows lack the bias that their config asks for and still expect another message, so the
    // bias has to be checked after layout and length. The last row is valid in all other respects
    // and reaches that check.
    const Case cases[] = {
        {"no input", config, nullptr, "conv1d_pertap_channel_fast requires a ggml context and an input tensor"},
        {"padding", padded, frames.tensor, "conv1d_pertap_channel_fast requires padding=0 and stride=1"},
        {"stride", strided, frames.tensor, "conv1d_pertap_channel_fast requires padding=0 and stride=1"},
        {"f16", config, halves.tensor, layout},
        {"channels", config, wide.tensor, layout},
        {"transposed", config, transposed, layout},
        {"2 frames, kernel 5", config, short_input.tensor, too_short},
        {"12 frames, dilated reach 13", dilated, frames.tensor, too_short},
        {"no bias", config, frames.tensor, "conv1d_pertap_channel_fast requires bias when use_bias is true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = graph.tensor_count();
        expect_error([&] { conv1d_pertap_channel_fast(graph.context(), {weight, {}}, c.input, c.config); }, c.message);
        // Compares addresses and not text. This works because the rows store the too_short pointer
        // itself; a row with the same words as its own literal might not be recognised.
        if (c.message == too_short) {
            EXPECT_EQ(graph.tensor_count(), before);  // refused before any view
        }
    }
}

}  // namespace
}  // namespace engine::modules
