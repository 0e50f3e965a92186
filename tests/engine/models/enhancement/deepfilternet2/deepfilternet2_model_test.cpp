// The model handle: loading a checkpoint directory with its checks and derived tensors, the
// run entry points, their errors and the graph cache, on generated checkpoints of the real shapes.
#include "engine/models/enhancement/deepfilternet2/deepfilternet2_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "engine/models/enhancement/deepfilternet2/deepfilternet2_graph.h"
#include "engine/core/tensor_transfer.h"
#include "tests/engine/models/enhancement/deepfilternet2/deepfilternet2_test_support.h"
#include "tests/support/model_writers/seeded_values.h"

namespace {

using namespace engine::audio;
using deepfilternet2_test::error_of;
using deepfilternet2_test::model_directory;
using deepfilternet2_test::seeded_model;
using model_writers::DeepFilterNet2ModelVariant;

// The reference points into the state's map and is valid only while that state lives. An unknown
// name throws, which fails the test at once.
const NamedWeight& weight_of(const DeepFilterNet2Model& model, const std::string& name) {
    return model.state()->weights.at(name);
}

// The same count, seed and scale give the same values again. The cache and thread tests rely on
// this when they compare outputs of separate calls exactly.
std::vector<float> noise(std::size_t count, std::uint64_t seed, float scale) {
    return model_writers::SeededValues(seed).uniform(static_cast<std::int64_t>(count), scale);
}

TEST(DeepFilterNet2ModelTest, LoadsTheGeneratedCheckpointWithItsDerivedTensors) {
    const DeepFilterNet2Model& model = seeded_model();
    const NamedWeight& linear = weight_of(model, "enc.emb_gru.linear_in.0.weight.__linear");
    // The order is groups, outputs, inputs. The stored weight is 8 x 128 x 32 with inputs before
    // outputs, and the derived one swaps the last two axes within each group. The next line checks
    // that the back-end tensor agrees with the host shape.
    EXPECT_EQ(linear.shape, (std::vector<std::int64_t>{8, 32, 128}));
    EXPECT_EQ(linear.tensor.shape.to_string(), "[8, 32, 128]");
    // Host copies are dropped after upload, except the inverse filter bank.
    EXPECT_TRUE(linear.values.empty());
    EXPECT_EQ(weight_of(model, "mask.erb_inv_fb").values.size(), 32u * 481u);
    EXPECT_EQ(weight_of(model, "enc.erb_conv0.2.__bn_scale").shape, (std::vector<std::int64_t>{64}));
    EXPECT_EQ(weight_of(model, "df_dec.df_convp.3.__bn_bias").shape, (std::vector<std::int64_t>{10}));
    // Rank-1 ".weight" without statistics, rank-2 and rank-4 weights derive nothing.
    EXPECT_FALSE(model.state()->weights.contains("enc.lsnr_fc.0.__bn_scale"));
    EXPECT_FALSE(model.state()->weights.contains("enc.erb_conv0.1.weight.__linear"));
    EXPECT_FALSE(model.state()->weights.contains("enc.emb_gru.gru.weight_ih_l0.__linear"));
}

TEST(DeepFilterNet2ModelTest, GroupedLinearCompanionTransposesEachGroupAndBatchNormsFold) {
    // Values are read back from the back end, since the host copies are released.
    const std::vector<engine::io::SafeTensorWriteEntry> extra = {
        model_writers::deepfilternet2_f32_entry("probe.norm.weight", {1}, {2.0f}),
        model_writers::deepfilternet2_f32_entry("probe.norm.bias", {1}, {1.0f}),
        model_writers::deepfilternet2_f32_entry("probe.norm.running_mean", {1}, {3.0f}),
        model_writers::deepfilternet2_f32_entry("probe.norm.running_var", {1}, {1.0f}),
        model_writers::deepfilternet2_f32_entry("probe.lonely.weight", {3}, {1.0f, 2.0f, 3.0f}),
    };
    const test_support::TempDirectory directory("deepfilternet2_probe");
    // The probe tensors are added to a full checkpoint, because the directory still has to pass
    // the checks that loading makes on the real weights.
    model_writers::write_deepfilternet2_model(directory.path(), deepfilternet2_test::kModelSeed,
                                              DeepFilterNet2ModelVariant::seeded, extra);
    const DeepFilterNet2Model model = DeepFilterNet2Model::load_from_directory(directory.path());

    const auto read = [&](const std::string& name) { return engine::core::read_tensor_f32(weight_of(model, name).tensor.tensor); };
    const std::vector<float> scale = read("probe.norm.__bn_scale");
    const std::vector<float> bias = read("probe.norm.__bn_bias");
    ASSERT_EQ(scale.size(), 1u);
    // The fold is scale = weight / sqrt(variance + 1e-5) and bias = bias - mean * scale. Here that
    // gives 2 / sqrt(1.00001) = 1.99999 and 1 - 3 * 1.99999 = -4.99997. The bias is the sharper
    // check: without the 1e-5 it would be -5, which is 3e-5 away and outside the tolerance.
    EXPECT_NEAR(scale[0], 1.99999f, 1e-5f);
    EXPECT_NEAR(bias[0], -4.99997f, 1e-5f);
    // A rank-1 weight without a running mean and variance is not taken for a batch norm, so
    // nothing is derived from it.
    EXPECT_FALSE(model.state()->weights.contains("probe.lonely.__bn_scale"));

    const std::vector<engine::io::SafeTensorWriteEntry> entries =
        model_writers::deepfilternet2_model_entries(deepfilternet2_test::kModelSeed, DeepFilterNet2ModelVariant::seeded);
    std::vector<float> source;
    // The companion is compared with the entry the writer generated from the same seed, not with
    // the loaded weight. Entry data is raw bytes, hence the division by the size of a float and
    // the memcpy.
    for (const auto& entry : entries) {
        if (entry.name != "enc.emb_gru.linear_in.0.weight") continue;
        source.resize(entry.data.size() / sizeof(float));
        std::memcpy(source.data(), entry.data.data(), entry.data.size());
    }
    // This also catches a name that was not found, which would leave source empty and the indexing
    // below out of range.
    ASSERT_EQ(source.size(), 8u * 128u * 32u);
    const std::vector<float> transposed = read("enc.emb_gru.linear_in.0.weight.__linear");
    // The tuples are group, input, output. For (0, 5, 17) the source index is 5 * 32 + 17 = 177
    // and the transposed index is 17 * 128 + 5 = 2181. The first and third tuples are corners of a
    // group, which have the same index in both layouts, so the second and fourth are the ones that
    // prove the swap.
    for (const auto& [g, i, o] : {std::array<std::size_t, 3>{0, 0, 0}, {0, 5, 17}, {3, 127, 31}, {7, 64, 2}}) {
        EXPECT_EQ(transposed[(g * 32 + o) * 128 + i], source[(g * 128 + i) * 32 + o]) << g << " " << i << " " << o;
    }
}

TEST(DeepFilterNet2ModelTest, LoadErrorsNameTheirCause) {
    // The message is checked by its start and its end, because the metadata errors carry a
    // directory path in between that differs from run to run. An empty end matches any message.
    struct Case {
        DeepFilterNet2ModelVariant variant;
        std::string expected_start;
        std::string expected_end;
    };
    const std::vector<Case> cases = {
        {DeepFilterNet2ModelVariant::f16_tensor, "DeepFilterNet2 named runtime supports only F32 weights: extra.half_weight",
         ""},
        {DeepFilterNet2ModelVariant::no_metadata, "DeepFilterNet2 safetensors is missing DeepFilterNet2 architecture metadata: ",
         "deepfilternet2.safetensors"},
        {DeepFilterNet2ModelVariant::lowercase_architecture,
         "DeepFilterNet2 safetensors is missing DeepFilterNet2 architecture metadata: ", "deepfilternet2.safetensors"},
        {DeepFilterNet2ModelVariant::transposed_inverse_bank,
         "DeepFilterNet2 required weight shape mismatch: mask.erb_inv_fb", ""},
        {DeepFilterNet2ModelVariant::short_batch_norm_bias,
         "DeepFilterNet2 batch norm statistics length mismatch: enc.erb_conv0.2", ""},
    };
    for (const Case& c : cases) {
        const std::string error = error_of([&] { DeepFilterNet2Model::load_from_directory(model_directory(c.variant)); });
        // rfind with position 0 can only match at the start of the string, so this is a prefix
        // test.
        EXPECT_EQ(error.rfind(c.expected_start, 0), 0u) << error;
        EXPECT_TRUE(error.ends_with(c.expected_end)) << error;
    }
    // A handle can't be built from a null state. The default constructor does give an empty
    // handle, which reports its error only when it is run.
    EXPECT_EQ(error_of([] { DeepFilterNet2Model(std::shared_ptr<const DeepFilterNet2ModelState>()); }),
              "DeepFilterNet2 requires loaded named weights");
}

TEST(DeepFilterNet2ModelTest, MissingRunningVarianceLoadsButTheFirstRunNamesTheFoldedScale) {
    // With the variance missing the norm is not folded, and loading does not treat that as an
    // error. The graph asks for the folded scale when the first run builds it, and that is where
    // the failure shows.
    const DeepFilterNet2Model model =
        DeepFilterNet2Model::load_from_directory(model_directory(DeepFilterNet2ModelVariant::missing_mask_running_var));
    EXPECT_EQ(error_of([&] { model.run_mono_48k(std::vector<float>(480, 0.0f)); }),
              "DeepFilterNet2 missing weight: erb_dec.conv0_out.1.__bn_scale");
    // The failed build must leave the cache empty, so that a later call does not find a half-built
    // graph.
    EXPECT_EQ(model.state()->forward_graph, nullptr);
}

TEST(DeepFilterNet2ModelTest, RunErrors) {
    const DeepFilterNet2Model empty;
    EXPECT_EQ(error_of([&] { empty.run_mono_48k({0.5f}); }), "DeepFilterNet2 model is not initialized");
    // The shapes have zero frames as well, so this also fixes the order: the missing state is
    // reported before the features are looked at.
    EXPECT_EQ(error_of([&] { empty.run_features({}, {1, 1, 0, 32}, {}, {1, 2, 0, 96}); }),
              "DeepFilterNet2 model is not initialized");
    const DeepFilterNet2Model& model = seeded_model();
    EXPECT_EQ(error_of([&] { model.run_mono_48k({}); }), "DeepFilterNet2 waveform input is empty");
    const std::vector<float> erb(10 * 32, 0.0f);
    // Each tensor is consistent in itself. Only the frame counts, 10 and 11, disagree.
    EXPECT_EQ(error_of([&] { model.run_features(erb, {1, 1, 10, 32}, std::vector<float>(2 * 11 * 96), {1, 2, 11, 96}); }),
              "DeepFilterNet2 feature input shape mismatch");
    // A leading 2 would also make the value count wrong, 640 against 320. The message shows that
    // the shape is checked before the count.
    EXPECT_EQ(error_of([&] { model.run_features(erb, {2, 1, 10, 32}, std::vector<float>(2 * 10 * 96), {1, 2, 10, 96}); }),
              "DeepFilterNet2 feat_erb shape must be [1,C,T,F]");
    EXPECT_EQ(error_of([&] { model.run_features(erb, {1, 1, 10, 32}, std::vector<float>(5), {1, 2, 10, 96}); }),
              "DeepFilterNet2 feat_spec value count mismatch");
}

TEST(DeepFilterNet2ModelTest, MovingTakesTheState) {
    // The copied pointer shares the state and does not clone it, which is why the checks below
    // compare addresses. A handle that was moved from holds null, like a default one.
    DeepFilterNet2Model first = DeepFilterNet2Model(seeded_model().state());
    DeepFilterNet2Model second(std::move(first));
    EXPECT_EQ(first.state(), nullptr);
    EXPECT_EQ(second.state(), seeded_model().state());
    first = std::move(second);
    EXPECT_EQ(first.state(), seeded_model().state());
}

TEST(DeepFilterNet2ModelTest, GraphCacheFollowsTheFrameCount) {
    const DeepFilterNet2Model& model = seeded_model();
    const auto run = [&](std::int64_t frames) {
        const std::vector<float> erb = noise(static_cast<std::size_t>(frames * 32), 3, 1.0f);
        const std::vector<float> spec = noise(static_cast<std::size_t>(frames * 2 * 96), 4, 1.0f);
        return model.run_features(erb, {1, 1, frames, 32}, spec, {1, 2, frames, 96});
    };
    const DeepFilterNet2Outputs first = run(4);
    // The raw pointer is only good for checking that the next call reuses the graph. The run with
    // 5 frames replaces the graph, so the pointer must not be used after that.
    const DeepFilterNet2ForwardGraph* graph = model.state()->forward_graph.get();
    ASSERT_NE(graph, nullptr);
    const DeepFilterNet2Outputs again = run(4);
    EXPECT_EQ(model.state()->forward_graph.get(), graph);
    // The cached graph computes the same outputs again (nothing it needs was overwritten).
    EXPECT_EQ(first.df_coefs.data, again.df_coefs.data);
    EXPECT_EQ(first.erb_mask.data, again.erb_mask.data);
    run(5);
    EXPECT_EQ(model.state()->forward_graph->frames(), 5);
    const DeepFilterNet2Outputs third = run(4);
    // The frame count is compared and not the address, since a new graph could be placed where a
    // released one was.
    EXPECT_EQ(model.state()->forward_graph->frames(), 4);
    // A rebuilt graph must give the same bits as the first one, not just close values.
    EXPECT_EQ(third.lsnr.data, first.lsnr.data);
    EXPECT_EQ(first.erb_mask.shape, (std::vector<std::int64_t>{1, 1, 4, 32}));
    EXPECT_EQ(first.df_coefs.shape, (std::vector<std::int64_t>{1, 4, 96, 10}));
    EXPECT_EQ(first.lsnr.shape, (std::vector<std::int64_t>{1, 4, 1}));
    EXPECT_EQ(first.df_alpha.shape, (std::vector<std::int64_t>{1, 4, 1}));
    for (const float v : first.erb_mask.data) EXPECT_TRUE(v > 0.0f && v < 1.0f);
    for (const float v : first.lsnr.data) EXPECT_TRUE(v > -15.0f && v < 35.0f);
}

TEST(DeepFilterNet2ModelTest, OutputKeepsTheInputLengthInOnePassAndInSegments) {
    const DeepFilterNet2Model& model = seeded_model();
    // 96000 is the longest input that runs in one pass and 96001 the shortest that is split, so
    // the pair pins the boundary. A single sample tests the lower end: (1 + 960) / 480 = 2 frames.
    // The length also serves as the seed of the noise.
    for (const std::size_t length : {1u, 96000u, 96001u, 123456u}) {
        const MonoAudio out = model.run_mono_48k(noise(length, length, 0.3f));
        EXPECT_EQ(out.sample_rate, 48000);
        EXPECT_EQ(out.samples.size(), length);
        EXPECT_TRUE(std::all_of(out.samples.begin(), out.samples.end(), [](float v) { return std::isfinite(v); }));
        // One pass builds the graph for (n + 960) div 480 frames, segments for 102.
        EXPECT_EQ(model.state()->forward_graph->frames(), length <= 96000 ? (static_cast<std::int64_t>(length) + 960) / 480 : 102);
    }
}

TEST(DeepFilterNet2ModelTest, SilenceStaysSilent) {
    const MonoAudio out = seeded_model().run_mono_48k(std::vector<float>(4800, 0.0f));
    ASSERT_EQ(out.samples.size(), 4800u);
    // The comparison with zero is exact, so even a tiny offset from the network or the overlap of
    // frames would fail. A negative zero passes, as it compares equal.
    EXPECT_TRUE(std::all_of(out.samples.begin(), out.samples.end(), [](float v) { return v == 0.0f; }));
}

TEST(DeepFilterNet2ModelTest, HandlesSharingOneStateMayRunFromSeveralThreads) {
    const auto run = [](const DeepFilterNet2Model& model, std::int64_t frames) {
        const std::vector<float> erb = noise(static_cast<std::size_t>(frames * 32), 3, 1.0f);
        const std::vector<float> spec = noise(static_cast<std::size_t>(frames * 2 * 96), 4, 1.0f);
        return model.run_features(erb, {1, 1, frames, 32}, spec, {1, 2, frames, 96}).df_coefs.data;
    };
    // The expected results are computed one after the other before any thread starts, so they
    // can't be affected by the sharing under test.
    const std::vector<float> three = run(seeded_model(), 3);
    const std::vector<float> six = run(seeded_model(), 6);
    // Alternating frame counts replace the shared graph on every call.
    std::vector<std::thread> threads;
    // The vector has its final size before the threads start and each thread writes only its own
    // element, so the counters need no lock. They are read after the joins.
    std::vector<int> mismatches(2, 0);
    for (int i = 0; i < 2; ++i) {
        // The index is captured by value because the loop changes it while the threads run. The
        // other captures are references, which stay valid because the threads are joined in this
        // scope.
        threads.emplace_back([&, i] {
            // Each thread has a handle of its own, but the state behind it, with its single cached
            // graph, is the shared one.
            const DeepFilterNet2Model model(seeded_model().state());
            for (int round = 0; round < 3; ++round) {
                // The first thread runs 3, 6, 3 frames and the second 6, 3, 6, so in the same
                // round they want different graphs. A graph swapped in the middle of another
                // thread's run would show as a wrong size or wrong values.
                const std::int64_t frames = (round + i) % 2 == 0 ? 3 : 6;
                if (run(model, frames) != (frames == 3 ? three : six)) ++mismatches[static_cast<std::size_t>(i)];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(mismatches, (std::vector<int>{0, 0}));
}

}  // namespace
