// The whole network against the torch reference, the down- and upsampling of the middle
// encoders, and the checks the graph builders make of the checkpoint.
#include "engine/models/enhancement/zipenhancer/zipenhancer_network.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "engine/models/enhancement/zipenhancer/zipenhancer_forward_graph.h"
#include "tests/engine/models/enhancement/zipenhancer/zipenhancer_test_support.h"

namespace {

using namespace engine::audio;
using namespace engine::audio::zipenhancer;
using engine::core::ModuleBuildContext;
using engine::core::TensorValue;
using zipenhancer_test::error_of;

// Builds the whole network, or one block of it, as a graph and checks the values, shapes and
// errors that come out. The full pass is compared with stored torch outputs, while the resampling
// blocks run on numbered rows whose results can be worked out by hand. For these, run_block takes
// the input's dims and values and a callback that adds the block to the graph, and returns the
// output's values. The remaining tests stop at building: wrong weights or arguments must be
// refused before anything is computed.
TEST(ZipEnhancerNetworkTest, MatchesTheTorchNetwork) {
    // The reference stores the seed and the frame count rather than the input, so the input is
    // drawn again here and must come out as it did for the reference.
    const auto& network = zipenhancer_test::reference().require("network");
    const auto frames = network.require("frames").as_i64();
    // Two values for each of the frames x 201 cells.
    const std::vector<float> input =
        zipenhancer_test::seeded_input(static_cast<std::uint64_t>(network.require("seed").as_i64()), 2 * frames * 201);
    // The graph is built for exactly this number of frames.
    const ZipEnhancerForwardGraph graph(*zipenhancer_test::seeded_model().state, frames);
    const ZipEnhancerGraphOutput out = graph.run(input);
    // 8 Zipformer layers of 4 heads.
    EXPECT_EQ(graph.constants().size(), 32u);
    // The pointers refer to members of out, which has to outlive the loop.
    const std::vector<std::pair<std::string, const ZipEnhancerHostArray*>> outputs = {
        {"magnitude", &out.magnitude}, {"phase_real", &out.phase_real}, {"phase_imag", &out.phase_imag}};
    for (const auto& [name, array] : outputs) {
        // Checked apart from the values, because a flat comparison alone would not notice a
        // different arrangement of dims.
        EXPECT_EQ(array->dims, (std::array<std::int64_t, 4>{1, 1, frames, 201})) << name;
        zipenhancer_test::expect_near_all(array->values, zipenhancer_test::numbers(network.require(name)), 1e-4f, name);
    }
}

// Row r of a [L, 1, 2] sequence holds (r, -r).
std::vector<float> numbered_rows(std::int64_t length) {
    // A length of 3 gives {0, 0, 1, -1, 2, -2}, so each output row shows which input rows it was
    // made from.
    std::vector<float> rows;
    for (std::int64_t r = 0; r < length; ++r) {
        rows.push_back(static_cast<float>(r));
        rows.push_back(static_cast<float>(-r));
    }
    return rows;
}

// Steps by two because rows are two values wide. What is left reads as a list of source row
// numbers.
std::vector<float> first_column(const std::vector<float>& rows) {
    std::vector<float> out;
    for (std::size_t i = 0; i < rows.size(); i += 2) out.push_back(rows[i]);
    return out;
}

TEST(ZipEnhancerNetworkTest, UpsamplingRepeatsEachRowByTheDownsamplingFactor) {
    const ZipEnhancerModelState& state = *zipenhancer_test::seeded_model().state;
    // rows is the expected first column, that is, the source row number of each output row.
    struct Case {
        std::int64_t length;
        std::int64_t target;
        std::int64_t factor;
        std::vector<float> rows;
    };
    const std::vector<Case> cases = {
        {4, 4, 1, {0, 1, 2, 3}},     // a one-value bias keeps the rows as they are
        {3, 5, 2, {0, 0, 1, 1, 2}},  // odd target: the doubled sequence is cut back
        {2, 6, 3, {0, 0, 0, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        const std::vector<float> out =
            zipenhancer_test::run_block(state, {c.length, 1, 2}, numbered_rows(c.length),
                                        [&](ModuleBuildContext& b, std::vector<GraphConstant>&, const TensorValue& x) {
                                            // Each row is repeated factor times and the first
                                            // target rows are kept: 3 rows doubled are 0, 0, 1, 1,
                                            // 2, 2, and a target of 5 drops the last. In every
                                            // case length x factor is at least target.
                                            return graph_upsample_slice(b, x, c.target, c.factor);
                                        });
        EXPECT_EQ(first_column(out), c.rows) << c.length << " to " << c.target;
    }
}

TEST(ZipEnhancerNetworkTest, DownsamplingWeighsRowsAndRepeatsTheLastForAnOddLength) {
    const ZipEnhancerModelState& state = *zipenhancer_test::seeded_model().state;
    // softmax(0, ln 3) = (0.25, 0.75).
    const std::vector<float> bias = {0.0f, std::log(3.0f)};
    const std::vector<float> out =
        zipenhancer_test::run_block(state, {5, 1, 2}, numbered_rows(5),
                                    [&](ModuleBuildContext& b, std::vector<GraphConstant>&, const TensorValue& x) {
                                        // The number of bias values is the downsampling factor,
                                        // here 2, and their softmax gives the weights within each
                                        // group of rows.
                                        return graph_downsample(b, x, bias);
                                    });
    // Five rows form the pairs (0, 1), (2, 3) and (4, 4), the last row being repeated. With
    // weights 0.25 and 0.75 they give 0.25 x 0 + 0.75 x 1 = 0.75, then 0.5 + 2.25 = 2.75, and 4.
    const std::vector<float> expected = {0.75f, 2.75f, 4.0f};
    const std::vector<float> got = first_column(out);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1e-6f) << i;

    // One value: every row kept; odd L through r = 2 and back restores L rows.
    const std::vector<float> single =
        zipenhancer_test::run_block(state, {5, 1, 2}, numbered_rows(5),
                                    [&](ModuleBuildContext& b, std::vector<GraphConstant>&, const TensorValue& x) {
                                        // The softmax of a single value is 1 whatever the value,
                                        // so 0.3 does not scale the rows.
                                        return graph_downsample(b, x, {0.3f});
                                    });
    EXPECT_EQ(first_column(single), (std::vector<float>{0, 1, 2, 3, 4}));
    // Filled in by run_block through its last argument with the shape of the block's output.
    engine::core::TensorShape shape;
    zipenhancer_test::run_block(
        state, {5, 1, 2}, numbered_rows(5),
        [&](ModuleBuildContext& b, std::vector<GraphConstant>&, const TensorValue& x) {
            // Five rows shrink to 3, are doubled to 6 and cut back to 5.
            return graph_upsample_slice(b, graph_downsample(b, x, bias), 5, 2);
        },
        &shape);
    EXPECT_EQ(shape, engine::core::TensorShape::from_dims({5, 1, 2}));
    // The factor is the length of the bias, so an empty one would leave no group size to work
    // with.
    EXPECT_EQ(error_of([&] {
                  zipenhancer_test::run_block(state, {5, 1, 2}, numbered_rows(5),
                                              [&](ModuleBuildContext& b, std::vector<GraphConstant>&,
                                                  const TensorValue& x) { return graph_downsample(b, x, {}); });
              }),
              "ZipEnhancer downsample bias is empty");
}

TEST(ZipEnhancerNetworkTest, BuildingRefusesCheckpointsThatDoNotFitTheNetwork) {
    // edit changes the intact checkpoint before it is loaded, and message is the full text that
    // building the graph must then give.
    struct Case {
        std::string label;
        std::function<void(model_writers::TensorFileBuilder&)> edit;
        std::string message;
    };
    const std::string subpixel = "mask_decoder.mask_conv.0.conv1";
    const std::string first_conv = "dense_encoder.dense_conv_1.0.weight";
    const std::string scale = "TSConformer.encoders.0.bypass_layers.0.bypass_scale";
    const std::vector<Case> cases = {
        {"subpixel with 64 channels",
         [&](model_writers::TensorFileBuilder& b) {
             // The names stay and only the shapes change, so the lookup succeeds and the channel
             // check is what fails. Weight and bias are both given 64 channels so that they agree
             // with each other.
             b.remove(subpixel + ".weight");
             b.remove(subpixel + ".bias");
             b.add_random(subpixel + ".weight", {64, 64, 1, 3}, 0.1f);
             b.add_random(subpixel + ".bias", {64}, 0.1f);
         },
         "ZipEnhancer graph subpixel conv channel mismatch: " + subpixel + ".weight"},
        {"3-D convolution weight",
         [&](model_writers::TensorFileBuilder& b) {
             b.remove(first_conv);
             // Leaves out one dimension, as a 2-D convolution needs a weight of four.
             b.add_random(first_conv, {64, 2, 1}, 0.1f);
         },
         "ZipEnhancer graph conv2d weight shape mismatch: " + first_conv},
        {"bypass scale of 32 channels",
         [&](model_writers::TensorFileBuilder& b) {
             b.remove(scale);
             // The expected length of 64 in the message is the network's channel count, which a
             // scale of 32 values does not match.
             b.add_random(scale, {32}, 0.1f);
         },
         "ZipEnhancer channel scale shape mismatch: expected [64], got [32]"},
        {"missing layer weight",
         [&](model_writers::TensorFileBuilder& b) {
             // Nothing is put back here, so this case fails at the lookup and not at a shape
             // check.
             b.remove("TSConformer.encoders.2.encoder.t_layers.0.conv_module2.out_proj.bias");
         },
         "missing ZipEnhancer tensor: TSConformer.encoders.2.encoder.t_layers.0.conv_module2.out_proj.bias"},
        {"depthwise kernel of 7",
         [&](model_writers::TensorFileBuilder& b) {
             const std::string name = "TSConformer.encoders.3.t_layers.0.conv_module1.depthwise_conv.weight";
             b.remove(name);
             // Only the last dimension, the kernel's length, is wrong; the mismatch is still
             // reported under the weight's full name.
             b.add_random(name, {64, 1, 7}, 0.1f);
         },
         "ZipEnhancer tensor shape mismatch: TSConformer.encoders.3.t_layers.0.conv_module1.depthwise_conv.weight"},
    };
    for (const Case& c : cases) {
        // Stands outside error_of because the load must succeed. These faults are found only when
        // the network is put together.
        const ZipEnhancerModel model = zipenhancer_test::load_edited(c.edit);
        // Constructing the graph is enough to raise the error, and no pass is run, so 4 frames
        // will do.
        EXPECT_EQ(error_of([&] { ZipEnhancerForwardGraph graph(*model.state, 4); }), c.message) << c.label;
    }
}

TEST(ZipEnhancerNetworkTest, TransposeAndConcatRefuseBadArguments) {
    // The last argument turns off data allocation, so the context holds only tensor descriptions
    // and 1 MiB is enough. It must outlive build, which borrows the raw pointer, and the tensors
    // made from it.
    engine::core::GgmlContextPtr context(ggml_init(ggml_init_params{1 << 20, nullptr, true}));
    ModuleBuildContext build;
    build.ggml = context.get();
    const TensorValue x =
        engine::core::make_tensor(build, GGML_TYPE_F32, engine::core::TensorShape::from_dims({2, 3, 4}));
    // The stated rank is 2, but the tensor has three dims.
    EXPECT_EQ(error_of([&] { graph_transpose(build, x, {0, 1}, 2); }), "ZipEnhancer transpose rank mismatch");
    // Axis 1 appears twice and axis 2 not at all.
    EXPECT_EQ(error_of([&] {
                  graph_transpose(build, x, {0, 1, 1}, 3);
              }),
              "ZipEnhancer transpose axes must be a permutation");
    // The axes of a rank 3 tensor run from 0 to 2, so 3 is out of range.
    EXPECT_EQ(error_of([&] {
                  graph_transpose(build, x, {0, 1, 3}, 3);
              }),
              "ZipEnhancer transpose axes must be a permutation");
    // Output dim i is input dim axes[i], so {2, 3, 4} with {2, 0, 1} gives {4, 2, 3}. Reading the
    // axes the other way round would give {3, 4, 2}, which this choice of axes tells apart.
    EXPECT_EQ(graph_transpose(build, x, {2, 0, 1}, 3).shape, engine::core::TensorShape::from_dims({4, 2, 3}));
    EXPECT_EQ(error_of([&] { graph_concat_all(build, {}, 0); }),
              "ZipEnhancer graph concat requires at least one tensor");
    // A single tensor comes back as it is: the pointer is the same, so no concat step was added to
    // the graph.
    EXPECT_EQ(graph_concat_all(build, {x}, 0).tensor, x.tensor);
}

}  // namespace
