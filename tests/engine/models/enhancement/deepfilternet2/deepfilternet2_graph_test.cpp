// The network graph against the torch reference, its size at the largest frame count, and the
// layer builders on small hand-made weights.
#include "engine/models/enhancement/deepfilternet2/deepfilternet2_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/models/enhancement/deepfilternet2/deepfilternet2_layers.h"
#include "engine/core/backend.h"
#include "engine/core/backend_graph.h"
#include "engine/core/tensor_transfer.h"
#include "engine/io/json.h"
#include "tests/engine/models/enhancement/deepfilternet2/deepfilternet2_test_support.h"
#include "tests/support/model_writers/seeded_values.h"

namespace {

using namespace engine::audio;
using deepfilternet2_test::error_of;
using engine::core::ModuleBuildContext;
using engine::core::TensorShape;
using engine::core::TensorValue;

// Each JSON number arrives as a double and is narrowed to float, so the expected values have the
// same precision as the outputs they are compared with.
std::vector<float> numbers(const engine::io::json::Value& array) {
    std::vector<float> out;
    for (const auto& value : array.as_array()) out.push_back(static_cast<float>(value.as_number()));
    return out;
}

TEST(DeepFilterNet2GraphTest, MatchesTheTorchNetwork) {
    const engine::io::json::Value reference = engine::io::json::parse_file(
        std::filesystem::path(QUILLMARSH_FIXTURES_DIR) / "deepfilternet2" / "network_reference.json");
    // The reference values belong to weights drawn from one seed. Checking it first stops the test
    // here with a clear cause, where a changed seed would otherwise show up as thousands of
    // unrelated value differences.
    ASSERT_EQ(reference.require("model_seed").as_number(), static_cast<double>(deepfilternet2_test::kModelSeed));
    const auto frames = static_cast<std::int64_t>(reference.require("frames").as_number());
    model_writers::SeededValues features(static_cast<std::uint64_t>(reference.require("feature_seed").as_number()));
    // Both arrays come from one generator, so the order of the draws matters: spec continues the
    // sequence where erb ended. Swapping the two lines, or changing the size of the first draw,
    // would feed the network other features than the reference run had.
    const std::vector<float> erb = features.uniform(frames * 32, 1.0f);
    const std::vector<float> spec = features.uniform(frames * 2 * 96, 1.0f);
    const DeepFilterNet2Outputs out =
        deepfilternet2_test::seeded_model().run_features(erb, {1, 1, frames, 32}, spec, {1, 2, frames, 96});

    // The reference keeps only one in stride coefficients, starting at index 0, so the output is
    // thinned the same way before the sizes are compared. With 4 frames there are 4 * 96 * 10 =
    // 3840 values, and a stride of 7 would keep 549 of them. The stride must be above zero or the
    // loop below would not end.
    const auto stride = static_cast<std::size_t>(reference.require("coef_stride").as_number());
    std::vector<float> coefs;
    for (std::size_t i = 0; i < out.df_coefs.data.size(); i += stride) coefs.push_back(out.df_coefs.data[i]);
    // The list stores pointers into out and coefs, so both have to stay alive and unchanged until
    // the loop has finished.
    const std::vector<std::pair<std::string, const std::vector<float>*>> outputs = {
        {"erb_mask", &out.erb_mask.data}, {"df_coefs", &coefs}, {"lsnr", &out.lsnr.data}, {"df_alpha", &out.df_alpha.data}};
    for (const auto& [name, values] : outputs) {
        const std::vector<float> expected = numbers(reference.require(name));
        // A fatal check, because the loop below indexes both vectors by the expected size.
        ASSERT_EQ(values->size(), expected.size()) << name;
        for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR((*values)[i], expected[i], 1e-4f) << name << " " << i;
    }
}

TEST(DeepFilterNet2GraphTest, LargestOnePassGraphFitsTheNodeBudget) {
    const DeepFilterNet2ModelState& state = *deepfilternet2_test::seeded_model().state();
    // 202 is the frame count of the longest waveform that runs in one pass: (96000 + 960) / 480 =
    // 202. Longer input runs in segments of 102 frames, which need a smaller graph.
    const DeepFilterNet2ForwardGraph graph(state.weights, state.backend.get(), state.backend_type, 202);
    std::printf("DeepFilterNet2 forward graph nodes at T = 202: %d\n", graph.node_count());
    // The bound is strict, so the graph has to leave at least one node of the budget free. Adding
    // layers or raising the one-pass length can break this.
    EXPECT_LT(graph.node_count(), static_cast<int>(kDeepFilterNet2GraphNodes));
}

TEST(DeepFilterNet2GraphTest, RunRefusesFeaturesThatDoNotFillItsInputs) {
    const DeepFilterNet2ModelState& state = *deepfilternet2_test::seeded_model().state();
    const DeepFilterNet2ForwardGraph graph(state.weights, state.backend.get(), state.backend_type, 4);
    const Tensor4 erb = tensor4_from_values(std::vector<float>(4 * 32), {1, 1, 4, 32}, "feat_erb");
    const Tensor4 spec = tensor4_from_values(std::vector<float>(2 * 4 * 96), {1, 2, 4, 96}, "feat_spec");
    const Tensor4 longer = tensor4_from_values(std::vector<float>(5 * 32), {1, 1, 5, 32}, "feat_erb");
    // tensor4_from_values refuses a wrong value count, so the short tensor is made by copying a
    // valid one and dropping its last value. Its shape still says 2 * 4 * 96 = 768 while the data
    // holds 767, so the run has to check the data as well as the shape.
    Tensor4 trimmed = spec;
    trimmed.data.pop_back();
    // The const reference makes &short_data a pointer to const like the other addresses. With
    // &trimmed the second pair would have another type and the braced list in the loop would not
    // compile.
    const Tensor4& short_data = trimmed;
    // The pairs cover one frame too many in erb, one value too few in spec, and the two inputs
    // swapped.
    for (const auto& [e, s] : {std::pair{&longer, &spec}, std::pair{&erb, &short_data}, std::pair{&spec, &erb}}) {
        EXPECT_EQ(error_of([&, &e = e, &s = s] { graph.run(*e, *s); }), "DeepFilterNet2 feature input shape mismatch");
    }
    // The same graph still runs after three refusals, so a refused call leaves nothing behind that
    // blocks a later one.
    EXPECT_EQ(graph.run(erb, spec).erb_mask.shape, (std::vector<std::int64_t>{1, 1, 4, 32}));
}

TEST(DeepFilterNet2GraphTest, HostTensorsNeedFourDimensionsAndMatchingCounts) {
    EXPECT_EQ(error_of([] { tensor4_from_values(std::vector<float>(6), {1, 2, 3}, "probe"); }),
              "DeepFilterNet2 probe shape must be [1,C,T,F]");
    // The shape asks for 1 * 2 * 3 * 4 = 24 values, so 23 is the nearest count that must fail.
    EXPECT_EQ(error_of([] { tensor4_from_values(std::vector<float>(23), {1, 2, 3, 4}, "probe"); }),
              "DeepFilterNet2 probe value count mismatch");
    const Tensor4 tensor = tensor4_from_values(std::vector<float>(24, 1.5f), {1, 2, 3, 4}, "probe");
    EXPECT_EQ(tensor.channels * tensor.frames * tensor.bins, 24);
    EXPECT_EQ(tensor.data[23], 1.5f);
}

// Hand-made weights on a CPU back end, and one-shot graphs over them.
class LayerBench {
public:
    // The store is built in the body because it takes the raw pointer of a back end that must
    // already exist and have its thread count set.
    LayerBench() : backend_(engine::core::init_backend(engine::core::BackendConfig{})) {
        engine::core::set_backend_threads(backend_.get(), 1);
        store_ = std::make_unique<engine::core::BackendWeightStore>(backend_.get(), engine::core::BackendType::cpu,
                                                                    "DeepFilterNet2 test", 4u << 20);
    }

    // Creates the weight in the store and registers it under its name. Without values it is filled
    // from a seed equal to the number of weights so far plus one, so the first weight uses seed 1,
    // the second seed 2, and the result depends on the order of the calls. A name that is already
    // present keeps its first entry, since emplace does not overwrite. Weights have to be added
    // before the first run, which uploads the store.
    void add(const std::string& name, const std::vector<std::int64_t>& dims, std::vector<float> values = {}) {
        std::int64_t count = 1;
        for (const std::int64_t d : dims) count *= d;
        if (values.empty()) values = model_writers::SeededValues(weights.size() + 1).uniform(count, 0.5f);
        NamedWeight weight;
        weight.shape = dims;
        weight.tensor = store_->make_f32(TensorShape::from_dims(dims), values);
        weights.emplace(name, std::move(weight));
    }

    // Folded batch norm `base` of `channels`: scale 1, bias 0 unless given.
    void add_norm(const std::string& base, std::int64_t channels) {
        // Scale 1 and bias 0 make the norm an identity, so what a test sees comes from the
        // convolution and the activation alone.
        add(base + ".__bn_scale", {channels}, std::vector<float>(static_cast<std::size_t>(channels), 1.0f));
        add(base + ".__bn_bias", {channels}, std::vector<float>(static_cast<std::size_t>(channels), 0.0f));
    }

    // Builds outputs from one input of the given shape, runs them on `input` and returns them.
    std::vector<std::vector<float>> run(const std::vector<std::int64_t>& input_dims, const std::vector<float>& input,
                                        const std::function<std::vector<TensorValue>(ModuleBuildContext&, const TensorValue&)>& build) {
        // The weights must be on the back end before the graph is computed, and a second run on
        // the same bench must not upload them again. A bench without weights, as in the transpose
        // test, skips the step.
        if (!store_->uploaded() && !weights.empty()) store_->upload();
        // The last field is no_alloc: the 64 MiB hold only tensor and graph records. The data gets
        // its memory later from ggml_backend_alloc_ctx_tensors.
        engine::core::GgmlContextPtr context(ggml_init({64u << 20, nullptr, true}));
        ModuleBuildContext build_context;
        build_context.ggml = context.get();
        build_context.label = "deepfilternet2.test";
        const TensorValue x = engine::core::make_tensor(build_context, GGML_TYPE_F32, TensorShape::from_dims(input_dims));
        ggml_set_input(x.tensor);
        std::vector<TensorValue> outputs = build(build_context, x);
        ggml_cgraph* graph = ggml_new_graph_custom(context.get(), kDeepFilterNet2GraphNodes, false);
        for (TensorValue& output : outputs) {
            // The result replaces the list entry, so the graph, the read-back and the recorded
            // operations below all refer to the same final tensor.
            output = engine::core::ensure_backend_addressable_layout(build_context, output);
            ggml_set_output(output.tensor);
            // Expanding from an output adds whatever it depends on, and nodes shared by several
            // outputs are added once. This is how the GRU test gets four results from one graph.
            ggml_build_forward_expand(graph, output.tensor);
        }
        // This gives memory to the tensors that exist in the context at this moment, so it has to
        // follow the whole build, and the input can only be written after it.
        engine::core::BackendBufferPtr buffer(ggml_backend_alloc_ctx_tensors(context.get(), backend_.get()));
        engine::core::write_tensor_f32(x, input);
        // A non-fatal check is needed here, because the fatal ASSERT macros do not compile in a
        // function that returns a value.
        EXPECT_EQ(engine::core::compute_backend_graph(backend_.get(), graph, nullptr), GGML_STATUS_SUCCESS);
        std::vector<std::vector<float>> values;
        // The values are copied out now, because the buffer and the context are released when this
        // function returns.
        for (const TensorValue& output : outputs) values.push_back(engine::core::read_tensor_f32(output.tensor));
        last_ops_.clear();
        // GGML_UNARY_OP_COUNT marks an output whose final operation is not a unary one. It equals
        // no real operation, so a comparison with RELU or SIGMOID then fails.
        for (const TensorValue& output : outputs) last_ops_.push_back(output.tensor->op == GGML_OP_UNARY ? ggml_get_unary_op(output.tensor) : GGML_UNARY_OP_COUNT);
        return values;
    }

    // Build only, for the errors raised before any node is added.
    std::string build_error(const std::vector<std::int64_t>& input_dims,
                            const std::function<void(ModuleBuildContext&, const TensorValue&)>& build) {
        // Nothing is allocated or computed here, so the weights need not be uploaded and the input
        // has a shape but no values.
        engine::core::GgmlContextPtr context(ggml_init({16u << 20, nullptr, true}));
        ModuleBuildContext build_context;
        build_context.ggml = context.get();
        const TensorValue x = engine::core::make_tensor(build_context, GGML_TYPE_F32, TensorShape::from_dims(input_dims));
        return error_of([&] { build(build_context, x); });
    }

    const std::vector<ggml_unary_op>& last_ops() const { return last_ops_; }

    // Public because the tests pass the map to the layer builders and erase entries to provoke
    // errors.
    DeepFilterNet2WeightMap weights;

private:
    // Declared before store_ and therefore destroyed after it: the store was built with the raw
    // pointer of this back end.
    engine::core::BackendPtr backend_;
    std::unique_ptr<engine::core::BackendWeightStore> store_;
    // One entry per output of the latest run, in the order the build function returned them. It is
    // empty until the first run.
    std::vector<ggml_unary_op> last_ops_;
};

TEST(DeepFilterNet2LayersTest, ConvNormGroupsAndIndicesFollowTheChannelCounts) {
    struct Case {
        std::int64_t in;
        std::int64_t out;
        std::int64_t kt;
        std::int64_t kf;
        bool sigmoid;
        std::vector<std::pair<std::string, std::vector<std::int64_t>>> convs;
        std::string norm;
    };
    // The second dimension of a weight is the number of input channels per group. {64, 1, ..} on 2
    // inputs therefore means 2 groups, on 64 inputs it means 64 groups, and {1, 64, ..} is a
    // single group. Only the first case has a second, 1x1 convolution. With a kernel of 3 in time
    // the names start at p.1 and not at p.0, which moves the norm to p.3.
    const std::vector<Case> cases = {
        {2, 64, 3, 3, false, {{"p.1.weight", {64, 1, 3, 3}}, {"p.2.weight", {64, 64, 1, 1}}}, "p.3"},
        {64, 64, 1, 1, false, {{"p.0.weight", {64, 1, 1, 1}}}, "p.1"},
        {64, 1, 1, 3, true, {{"p.0.weight", {1, 64, 1, 3}}}, "p.1"},
    };
    for (const Case& c : cases) {
        // A new bench for each case, because the cases reuse names such as p.1 and p.0.weight with
        // other shapes, and add would keep the old entry.
        LayerBench bench;
        for (const auto& [name, dims] : c.convs) bench.add(name, dims);
        bench.add_norm(c.norm, c.out);
        const std::vector<float> input = model_writers::SeededValues(9).uniform(c.in * 4 * 6, 1.0f);
        const auto outputs = bench.run({1, c.in, 4, 6}, input, [&](ModuleBuildContext& context, const TensorValue& x) {
            const TensorValue y = graph_conv2d_norm_act(context, x, bench.weights, "p", c.out, c.kt, c.kf, 1, c.sigmoid);
            // The 4 frames and 6 bins stay as they were for kernels of 1 and 3 alike. Only the
            // channel count changes.
            EXPECT_EQ(y.shape.to_string(), "[1, " + std::to_string(c.out) + ", 4, 6]");
            return std::vector<TensorValue>{y};
        });
        EXPECT_EQ(bench.last_ops().front(), c.sigmoid ? GGML_UNARY_OP_SIGMOID : GGML_UNARY_OP_RELU) << c.norm;
        if (c.sigmoid) {
            // The sigmoid falls below 0.5 only for negative input. After a ReLU its input would be
            // zero or more and no output could be below 0.5, so this shows that the sigmoid
            // replaces the ReLU and does not follow it, which the last operation alone can't tell.
            EXPECT_TRUE(std::any_of(outputs[0].begin(), outputs[0].end(), [](float v) { return v < 0.5f; }));
        }
        // Without its batch norm the same layer names the folded scale it needs.
        bench.weights.erase(c.norm + ".__bn_scale");
        EXPECT_EQ(bench.build_error({1, c.in, 4, 6}, [&](ModuleBuildContext& context, const TensorValue& x) {
            graph_conv2d_norm_act(context, x, bench.weights, "p", c.out, c.kt, c.kf, 1, c.sigmoid);
        }), "DeepFilterNet2 missing weight: " + c.norm + ".__bn_scale");
    }
}

TEST(DeepFilterNet2LayersTest, GroupedConvolutionConvolvesEachGroupWithItsOwnFilters) {
    // Two groups of two channels; group j's filters see only its own channels.
    LayerBench bench;
    // Four filters with two inputs each: (1, 0) and (0, 1) for the first group, (2, 0) and (0, 2)
    // for the second. Channels 1, 2 pass unchanged and 3, 4 are doubled, giving 1, 2, 6, 8. With
    // the filters of the two groups exchanged the result would be 2, 4, 3, 4.
    bench.add("w", {4, 2, 1, 1}, {1, 0, 0, 1, 2, 0, 0, 2});
    const std::vector<float> input = {1, 2, 3, 4};  // channels 0..3, one frame, one bin
    const auto outputs = bench.run({1, 4, 1, 1}, input, [&](ModuleBuildContext& context, const TensorValue& x) {
        return std::vector<TensorValue>{graph_conv2d_direct(context, x, bench.weights.at("w"), 1, 0, 2, "w")};
    });
    EXPECT_EQ(outputs[0], (std::vector<float>{1, 2, 6, 8}));
    // Three channels can't be split into two groups of two. The message must carry the label
    // passed in, which differs here from the weight name so that the two can't be confused.
    EXPECT_EQ(bench.build_error({1, 3, 1, 1}, [&](ModuleBuildContext& context, const TensorValue& x) {
        graph_conv2d_direct(context, x, bench.weights.at("w"), 1, 0, 2, "label.7");
    }), "DeepFilterNet2 graph conv group shape mismatch: label.7");
}

TEST(DeepFilterNet2LayersTest, TransposedConvolutionPlacesEveryTap) {
    LayerBench bench;
    // Taps a factor of ten apart show in the digits of an output which tap it came from. Inputs
    // and taps are positive, so a ReLU would not change the sums.
    const std::vector<float> taps = {1.0f, 10.0f, 100.0f};
    bench.add("t.0.weight", {1, 1, 1, 3}, taps);
    // A 1x1 weight of 1 and an identity norm leave the result of t.0 as it is.
    bench.add("t.1.weight", {1, 1, 1, 1}, {1.0f});
    bench.add_norm("t.2", 1);
    std::vector<float> input(8);
    for (std::size_t j = 0; j < input.size(); ++j) input[j] = static_cast<float>(j + 1);
    const auto outputs = bench.run({1, 1, 1, 8}, input, [&](ModuleBuildContext& context, const TensorValue& x) {
        const TensorValue y = graph_conv_transpose2d_norm_act(context, x, bench.weights, "t");
        EXPECT_EQ(y.shape.to_string(), "[1, 1, 1, 16]");
        return std::vector<TensorValue>{y};
    });
    std::vector<float> expected(16, 0.0f);
    for (int j = 0; j < 8; ++j) {
        for (int k = 0; k < 3; ++k) {
            // Input j lands at 2j with the middle tap, one place lower with the first tap and one
            // higher with the last. The only position that falls outside is -1, for j 0 and k 0.
            // The highest is 2 * 7 + 2 - 1 = 15, so 8 bins give exactly 16.
            const int q = 2 * j + k - 1;
            if (q >= 0 && q < 16) expected[static_cast<std::size_t>(q)] += input[static_cast<std::size_t>(j)] * taps[static_cast<std::size_t>(k)];
        }
    }
    // Exact comparison works because the sums are small whole numbers, which float holds without
    // rounding.
    EXPECT_EQ(outputs[0], expected);
    EXPECT_EQ(outputs[0][0], 10.0f);          // only (j 0, k 1)
    EXPECT_EQ(outputs[0][1], 100.0f + 2.0f);  // (j 0, k 2) and (j 1, k 0)
    EXPECT_EQ(outputs[0][15], 800.0f);        // only (j 7, k 2)
    // A kernel for two channels on a one-channel input.
    LayerBench misshapen;
    // Only t.0 is added. The shape error must therefore come before the lookup of t.1 and t.2, or
    // the message would name a missing weight.
    misshapen.add("t.0.weight", {2, 1, 1, 3});
    EXPECT_EQ(misshapen.build_error({1, 1, 1, 8}, [&](ModuleBuildContext& context, const TensorValue& x) {
        graph_conv_transpose2d_norm_act(context, x, misshapen.weights, "t");
    }), "DeepFilterNet2 graph conv transpose depthwise shape mismatch: t.0");
}

TEST(DeepFilterNet2LayersTest, GruSkipAddsTheInputProjectionNotTheFirstLayer) {
    LayerBench bench;
    // Two groups of 4 inputs and 128 outputs take the 8 input features to 256, the hidden size.
    // The companion below gets random values of its own and is not the transpose of this weight.
    // The test still holds, because the GRU and the separate projection read the same entries.
    bench.add("g.linear_in.0.weight", {2, 4, 128});
    bench.add("g.linear_in.0.weight.__linear", {2, 128, 4});
    for (const char* layer : {"_l0", "_l1"}) {
        // The leading 768 is 3 * 256, the three gate blocks of a GRU stacked in one matrix. Both
        // layers take 256 features in and give 256 out.
        bench.add(std::string("g.gru.weight_ih") + layer, {768, 256});
        bench.add(std::string("g.gru.weight_hh") + layer, {768, 256});
        bench.add(std::string("g.gru.bias_ih") + layer, {768});
        bench.add(std::string("g.gru.bias_hh") + layer, {768});
    }
    const std::vector<float> input = model_writers::SeededValues(4).uniform(3 * 8, 1.0f);
    const auto outputs = bench.run({1, 3, 8}, input, [&](ModuleBuildContext& context, const TensorValue& x) {
        // In order: two layers with the skip, two layers without it, one layer without it, and the
        // input projection alone. Building them in one graph gives all four the same input and
        // weights.
        return std::vector<TensorValue>{graph_squeezed_gru(context, x, bench.weights, "g", 2, true, ""),
                                        graph_squeezed_gru(context, x, bench.weights, "g", 2, false, ""),
                                        graph_squeezed_gru(context, x, bench.weights, "g", 1, false, ""),
                                        graph_grouped_linear(context, x, bench.weights, "g.linear_in.0.weight", true)};
    });
    ASSERT_EQ(outputs[0].size(), 3u * 256u);
    float first_layer_gap = 0.0f;
    for (std::size_t i = 0; i < outputs[0].size(); ++i) {
        EXPECT_NEAR(outputs[0][i], outputs[1][i] + outputs[3][i], 1e-6f) << i;
        // If the skip added the output of the first layer, this difference would vanish for every
        // element. The largest gap is kept, since one clear deviation is enough to rule that out.
        first_layer_gap = std::max(first_layer_gap, std::abs(outputs[0][i] - outputs[1][i] - outputs[2][i]));
    }
    EXPECT_GT(first_layer_gap, 1e-3f);
}

TEST(DeepFilterNet2LayersTest, ShapeErrorsNameTheLayer) {
    LayerBench bench;
    bench.add("rank2.weight", {8, 16});
    bench.add("grouped.weight", {8, 128, 32});
    bench.add("grouped.weight.__linear", {8, 32, 128});
    bench.add("scale32", {32});
    bench.add("bias64", {64});
    // The rank-2 weight exists but has no companion, and the error names the companion, so that is
    // what the layer looks up.
    EXPECT_EQ(bench.build_error({1, 2, 128}, [&](ModuleBuildContext& c, const TensorValue& x) {
        graph_grouped_linear(c, x, bench.weights, "rank2.weight", false);
    }), "DeepFilterNet2 missing weight: rank2.weight.__linear");
    // Eight groups of 128 need 1024 features. 1000 also divides by 8, so testing divisibility
    // alone would not catch this.
    EXPECT_EQ(bench.build_error({1, 2, 1000}, [&](ModuleBuildContext& c, const TensorValue& x) {
        graph_grouped_linear(c, x, bench.weights, "grouped.weight", false);
    }), "DeepFilterNet2 graph grouped linear input shape mismatch: grouped.weight");
    // The bias fits the 64 channels and only the scale is wrong, so checking one of the two would
    // not be enough.
    EXPECT_EQ(bench.build_error({1, 64, 2, 3}, [&](ModuleBuildContext& c, const TensorValue& x) {
        graph_batch_norm_act(c, x, bench.weights.at("scale32"), bench.weights.at("bias64"), true, false, "layer.4");
    }), "DeepFilterNet2 graph batch norm fused shape mismatch: layer.4");
    // The rank is right here, but axis 2 appears twice and axis 3 is missing. The next case is the
    // reverse: a valid permutation of four axes on a tensor of three.
    EXPECT_EQ(bench.build_error({1, 2, 3, 4}, [&](ModuleBuildContext& c, const TensorValue& x) {
        graph_transpose(c, x, {0, 2, 2, 1});
    }), "DeepFilterNet2 transpose axes must be a permutation");
    EXPECT_EQ(bench.build_error({2, 3, 4}, [&](ModuleBuildContext& c, const TensorValue& x) {
        graph_transpose(c, x, {0, 2, 3, 1});
    }), "DeepFilterNet2 transpose rank mismatch");
    // The 16 inputs match the weight {8, 16}, but it gives 8 outputs where 4 are asked for. The
    // null pointer stands for no bias.
    EXPECT_EQ(bench.build_error({1, 2, 16}, [&](ModuleBuildContext& c, const TensorValue& x) {
        graph_linear(c, x, bench.weights.at("rank2.weight"), nullptr, 4, "lin");
    }), "DeepFilterNet2 graph linear shape mismatch: lin");
}

TEST(DeepFilterNet2LayersTest, TransposeMovesAxesAsAsked) {
    LayerBench bench;
    std::vector<float> input(24);
    // Each value is its own index, so an output value tells where it came from. For c 1, t 0, f 0
    // the source index is (1 * 3 + 0) * 4 + 0 = 12 and the target index is 1, so output 1 must
    // hold 12.
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i);
    const auto outputs = bench.run({1, 2, 3, 4}, input, [&](ModuleBuildContext& context, const TensorValue& x) {
        const TensorValue y = graph_transpose(context, x, {0, 2, 3, 1});
        EXPECT_EQ(y.shape.to_string(), "[1, 3, 4, 2]");
        return std::vector<TensorValue>{y};
    });
    // y[0, t, f, c] = x[0, c, t, f]
    for (int c = 0; c < 2; ++c) {
        for (int t = 0; t < 3; ++t) {
            for (int f = 0; f < 4; ++f) EXPECT_EQ(outputs[0][static_cast<std::size_t>((t * 4 + f) * 2 + c)], input[static_cast<std::size_t>((c * 3 + t) * 4 + f)]);
        }
    }
}

}  // namespace
