// The host front end and the folded graph against the PyTorch reference of the unfolded
// network, the kept graph, and the runtime's errors. Generated models.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/models/vad/marblenet/marblenet_vad_runtime.h"
#include "tests/engine/models/vad/marblenet/marblenet_test_support.h"

namespace {

namespace fs = std::filesystem;
using engine::assets::TensorStorageType;
using engine::models::marblenet_vad::extract_runtime_audio_features;
using engine::models::marblenet_vad::load_marblenet_weights_cached;
using engine::models::marblenet_vad::MarbleNetRuntime;
using engine::models::marblenet_vad::MarbleNetWeights;
using engine::runtime::AudioBuffer;
using marblenet_test::error_of;
using marblenet_test::ModelSpec;

// The name picks the directory the model is written to. Callers in these tests each pass a
// different one, so models with different specs do not share files.
std::shared_ptr<const MarbleNetWeights> load_spec(const std::string& name, const ModelSpec& spec) {
    return load_marblenet_weights_cached(marblenet_test::write_model(marblenet_test::fresh_directory(name), spec));
}

// Walks the length of a, so b must be at least as long. An empty a gives 0, which passes any
// positive tolerance; tests that must rule this out assert the sizes first.
float max_abs_difference(const std::vector<float>& a, const std::vector<float>& b) {
    float worst = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

TEST(MarbleNetFeaturesTest, MatchTheTorchLogMelFeatures) {
    struct Case {
        std::string name;
        ModelSpec spec;
        std::int64_t frames;
        std::int64_t n_mels;
    };
    // In the 16k case one second of 16000 samples with a hop of 160 gives 16000 / 160 + 1 = 101
    // frames, the extra one coming from centred framing.
    const std::vector<Case> cases = {{"16k", ModelSpec{}, 101, 80}, {"tiny", marblenet_test::tiny_spec(), 101, 16}};
    for (const Case& c : cases) {
        const auto weights = load_spec("features_" + c.name, c.spec);
        const AudioBuffer audio{static_cast<std::int32_t>(c.spec.sample_rate), 1,
                                marblenet_test::test_signal(c.spec.sample_rate)};
        const std::vector<float> features = extract_runtime_audio_features(*weights, audio);
        const std::vector<float> expected = marblenet_test::read_fixture("features_" + c.name + ".f32");
        // These two checks are ASSERT and not EXPECT because the comparison below indexes both
        // vectors by the length of the first.
        ASSERT_EQ(features.size(), static_cast<std::size_t>(c.frames * c.n_mels)) << c.name;
        ASSERT_EQ(expected.size(), features.size()) << c.name;
        EXPECT_LT(max_abs_difference(features, expected), 1e-5f) << c.name;
    }
}

// Padding frames hold ln(2^-24), what a silent frame gives, not 0.0 (a frame of energy 1).
TEST(MarbleNetFeaturesTest, PadsWithSilentFramesToAMultipleOfPadTo) {
    ModelSpec spec;
    // 101 frames round up to the next multiple of 16, which is 112 = 7 x 16, so 11 padding frames
    // follow the real ones.
    spec.pad_to = 16;
    const auto weights = load_spec("features_padded", spec);
    const std::vector<float> features =
        extract_runtime_audio_features(*weights, AudioBuffer{16000, 1, marblenet_test::test_signal(16000)});
    ASSERT_EQ(features.size(), 112u * 80u);
    const std::vector<float> expected = marblenet_test::read_fixture("features_16k.f32");
    // Values are stored frame by frame, 80 mels each, so the real frames are the first 101 x 80
    // values. They are held to the unpadded fixture: padding must append frames without changing
    // those before it.
    const std::vector<float> head(features.begin(), features.begin() + 101 * 80);
    EXPECT_LT(max_abs_difference(head, expected), 1e-5f);
    constexpr float kSilence = -16.6355323f;  // ln(2^-24)
    for (std::size_t i = 101 * 80; i < features.size(); ++i) ASSERT_NEAR(features[i], kSilence, 1e-5f) << i;
    // Exactly the value of the frames of a silent input.
    const std::vector<float> silent =
        extract_runtime_audio_features(*weights, AudioBuffer{16000, 1, std::vector<float>(16000, 0.0f)});
    ASSERT_EQ(silent.size(), features.size());
    // features.back() lies in the padding of the earlier run. The exact comparison therefore ties
    // the padding constant to what the front end computes for silence, in real and padded frames
    // alike.
    EXPECT_TRUE(std::all_of(silent.begin(), silent.end(), [&](float v) { return v == features.back(); }));

    // A count that is already a multiple, or pad_to 1, adds nothing.
    spec.pad_to = 101;
    // With pad_to equal to the frame count, 101 is already a multiple and the size stays 101 x 80.
    EXPECT_EQ(extract_runtime_audio_features(*load_spec("features_multiple", spec),
                                             AudioBuffer{16000, 1, marblenet_test::test_signal(16000)})
                  .size(),
              101u * 80u);
}

TEST(MarbleNetFeaturesTest, Errors) {
    const auto weights = load_spec("features_errors", marblenet_test::tiny_spec());
    EXPECT_EQ(error_of([&] {
                  extract_runtime_audio_features(*weights, AudioBuffer{1600, 1, {}});
              }),
              "waveform is empty");
    // The waveform holds one sample here, so the failure comes from the rate and not from the
    // empty-waveform check.
    EXPECT_EQ(error_of([&] { extract_runtime_audio_features(*weights, AudioBuffer{0, 1, {0.5f}}); }),
              "audio sample rates must be positive");
    // The loaded weights are const, so the damage is done to a copy. Removing one value makes the
    // window disagree with the size the config calls for.
    MarbleNetWeights damaged = *weights;
    damaged.window.pop_back();
    EXPECT_EQ(error_of([&] { extract_runtime_audio_features(damaged, AudioBuffer{1600, 1, {0.5f}}); }),
              "unexpected window size in checkpoint");
    // Starts again from the intact weights; a window still one value short could be reported in
    // place of the filterbank.
    damaged = *weights;
    damaged.filterbank.push_back(0.0f);
    EXPECT_EQ(error_of([&] { extract_runtime_audio_features(damaged, AudioBuffer{1600, 1, {0.5f}}); }),
              "unexpected mel filterbank size in checkpoint");
}

// The graph holds convolutions with folded batch norms; the reference never folded them.
TEST(MarbleNetGraphTest, LogitsMatchTheUnfoldedTorchNetwork) {
    struct Case {
        std::string model;
        ModelSpec spec;
        std::int64_t classes;
        std::int64_t frames_out;
    };
    // Takes the spec by value and returns the changed copy, so each case gets a model of its own
    // that differs in the number of classes.
    const auto with_classes = [](ModelSpec spec, std::int64_t classes) {
        spec.classes = classes;
        return spec;
    };
    const std::vector<Case> cases = {
        {"16k", with_classes(ModelSpec{}, 1), 1, 101},
        {"16k", with_classes(ModelSpec{}, 2), 2, 101},
        {"16k", with_classes(ModelSpec{}, 3), 3, 101},
        {"tiny", marblenet_test::tiny_spec(), 2, 51},  // a stride-2 block halves the frames
    };
    // One context serves the runtimes of all cases, so it is declared outside the loop and
    // outlives them.
    auto context = marblenet_test::cpu_context();
    for (const Case& c : cases) {
        const std::string name = c.model + "_c" + std::to_string(c.classes);
        MarbleNetRuntime runtime(load_spec("graph_" + name, c.spec), context, TensorStorageType::native);
        // The graph is fed the reference features and not the front end's output, so a mismatch in
        // the logits points to the network alone. The three 16k cases share this input and differ
        // in their logits fixture.
        const std::vector<float> features = marblenet_test::read_fixture("features_" + c.model + ".f32");
        const auto logits = runtime.infer_features(features, 101);
        // The stride-2 block rounds up: 101 input frames give (101 + 1) / 2 = 51, while the 16k
        // network keeps all 101.
        EXPECT_EQ(logits.frames, c.frames_out) << name;
        EXPECT_EQ(logits.classes, c.classes) << name;
        const std::vector<float> expected = marblenet_test::read_fixture("logits_" + name + ".f32");
        ASSERT_EQ(logits.values.size(), expected.size()) << name;
        EXPECT_LT(max_abs_difference(logits.values, expected), 1e-4f) << name;
    }
}

TEST(MarbleNetGraphTest, HalfPrecisionWeightsStayCloseAndEveryThreadCountAgrees) {
    const auto weights = load_spec("graph_types", ModelSpec{});
    const std::vector<float> features = marblenet_test::read_fixture("features_16k.f32");
    const std::vector<float> expected = marblenet_test::read_fixture("logits_16k_c2.f32");
    // Both contexts must outlive the loop, since the cases hold plain pointers to them.
    auto one = marblenet_test::cpu_context(1);
    auto three = marblenet_test::cpu_context(3);
    // F32 runs on three threads under the same 1e-4 bound that the single-threaded logits test
    // uses, which is how thread counts are compared. bf16 keeps fewer mantissa bits than f16 and
    // gets the wider bound; q8_0 has the F32 bound, which holds it to its fallback.
    const struct {
        TensorStorageType type;
        engine::core::ExecutionContext* context;
        float tolerance;
    } cases[] = {{TensorStorageType::f32, &three, 1e-4f},
                 {TensorStorageType::f16, &one, 2e-2f},
                 {TensorStorageType::bf16, &one, 1e-1f},
                 {TensorStorageType::q8_0, &one, 1e-4f}};  // no row fills a block: stays F32
    for (const auto& c : cases) {
        MarbleNetRuntime runtime(weights, *c.context, c.type);
        const auto logits = runtime.infer_features(features, 101);
        EXPECT_LT(max_abs_difference(logits.values, expected), c.tolerance) << static_cast<int>(c.type);
    }
}

TEST(MarbleNetGraphTest, KeepsOneGraphPerFrameCount) {
    auto context = marblenet_test::cpu_context();
    MarbleNetRuntime runtime(load_spec("graph_reuse", marblenet_test::tiny_spec()), context, TensorStorageType::native);
    // Construction builds no graph; the first inference does.
    EXPECT_EQ(runtime.graph(), nullptr);
    const std::vector<float> features = marblenet_test::read_fixture("features_tiny.f32");
    const auto first = runtime.infer_features(features, 101);
    const auto* graph = runtime.graph();
    ASSERT_NE(graph, nullptr);
    EXPECT_EQ(graph->frames, 101);
    EXPECT_EQ(graph->threads, 1);
    // The same frame count must reuse the graph, shown by the unchanged pointer below, and repeat
    // its output exactly, with no tolerance.
    EXPECT_EQ(runtime.infer_features(features, 101).values, first.values);
    EXPECT_EQ(runtime.graph(), graph);

    // Fewer frames: a new graph, whose output is the reference's on the same prefix except
    // where the shorter end's zero padding reaches (two frames of receptive field per side).
    const std::vector<float> head(features.begin(), features.begin() + 60 * 16);
    const auto shorter = runtime.infer_features(head, 60);
    EXPECT_NE(runtime.graph(), graph);
    EXPECT_EQ(runtime.graph()->frames, 60);
    EXPECT_EQ(shorter.frames, 30);
    // Of the 30 output frames the first 25 are compared. Output frame 24 sits near input frame 48,
    // well before the cut at 60, while the last five are left out because the padding may reach
    // them. Each frame holds two class scores, hence t * 2 + k.
    for (std::int64_t t = 0; t < 25; ++t) {
        for (int k = 0; k < 2; ++k) EXPECT_NEAR(shorter.values[t * 2 + k], first.values[t * 2 + k], 1e-5f) << t;
    }

    // head holds 60 x 16 = 960 values, but 61 frames would need 976.
    EXPECT_EQ(error_of([&] { runtime.infer_features(head, 61); }), "feature tensor size mismatch");
    EXPECT_EQ(error_of([&] { runtime.ensure_graph(0); }), "frames must be positive");
    EXPECT_EQ(runtime.graph()->frames, 60);  // failures leave the kept graph
}

TEST(MarbleNetGraphTest, RefusesGroupedConvolutions) {
    // A depthwise layer stored with two inputs per group: 16 groups over 32 inputs.
    ModelSpec spec = marblenet_test::tiny_spec();
    // The old tensor is removed before one of the same name is added with the new shape: 16
    // outputs, 2 inputs per group, kernel 5. Over 32 inputs that makes 32 / 2 = 16 groups, neither
    // 1 (regular) nor 32 (depthwise).
    spec.edit_weights = [](model_writers::TensorFileBuilder& builder) {
        builder.remove("encoder.encoder.0.mconv.0.conv.weight");
        builder.add_random("encoder.encoder.0.mconv.0.conv.weight", {16, 2, 5}, 0.1f);
    };
    auto context = marblenet_test::cpu_context();
    // Constructed outside error_of on purpose: loading and construction accept this model, and the
    // refusal comes when the graph is built.
    MarbleNetRuntime runtime(load_spec("graph_grouped", spec), context, TensorStorageType::native);
    EXPECT_EQ(error_of([&] { runtime.ensure_graph(101); }),
              "MarbleNet only supports regular or depthwise Conv1d groups");
}

TEST(MarbleNetRuntimeWeightsTest, Errors) {
    auto context = marblenet_test::cpu_context();
    // The cases of this test fail in the constructor, before any graph is requested.
    EXPECT_EQ(error_of([&] { MarbleNetRuntime(nullptr, context, TensorStorageType::native); }),
              "MarbleNet runtime requires weights");
    const auto weights = load_spec("runtime_errors", marblenet_test::tiny_spec());
    MarbleNetWeights sourceless = *weights;
    sourceless.source.reset();
    EXPECT_EQ(error_of([&] {
                  MarbleNetRuntime(std::make_shared<const MarbleNetWeights>(sourceless), context,
                                   TensorStorageType::native);
              }),
              "MarbleNet weights require a tensor source");
    MarbleNetWeights mismatched = *weights;
    // Only the declared channel count changes, to a value that differs from the convolution's
    // output; the stored tensors stay as written.
    mismatched.blocks[1].layers[0].bn.channels = 7;
    EXPECT_EQ(error_of([&] {
                  MarbleNetRuntime(std::make_shared<const MarbleNetWeights>(mismatched), context,
                                   TensorStorageType::native);
              }),
              "MarbleNet batch norm channel count does not match conv output");
    // Copied from the intact weights and not from mismatched, so the batch norm check passes and
    // the shape check is reached.
    MarbleNetWeights reshaped = *weights;
    // Still three dimensions, as in the stored tensor, so the sizes are what disagree.
    reshaped.blocks[1].layers[0].conv.weight_shape = {4, 16, 3};
    EXPECT_EQ(error_of([&] {
                  MarbleNetRuntime(std::make_shared<const MarbleNetWeights>(reshaped), context,
                                   TensorStorageType::native);
              }),
              "MarbleNet tensor shape mismatch: encoder.encoder.1.mconv.0.conv.weight");
    // Two dimensions instead of three: this is reported as a rank mismatch, a message separate
    // from the one for wrong sizes.
    reshaped.blocks[1].layers[0].conv.weight_shape = {8, 24};
    EXPECT_EQ(error_of([&] {
                  MarbleNetRuntime(std::make_shared<const MarbleNetWeights>(reshaped), context,
                                   TensorStorageType::native);
              }),
              "MarbleNet tensor rank mismatch: encoder.encoder.1.mconv.0.conv.weight");
}

}  // namespace
