// The network graphs on generated checkpoints of the real shapes: the torch reference, the
// equivalence of graph capacities, the GRU's zero-weight fixed point and the graphs' errors.
#include "engine/models/enhancement/rnnoise/rnnoise_graphs.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/models/enhancement/rnnoise/rnnoise_model.h"
#include "tests/engine/models/enhancement/rnnoise/rnnoise_test_support.h"

namespace {

using namespace engine::audio;
using model_writers::RnnoiseModelVariant;

const RnnoiseModel& seeded_model() {
    // Loaded on the first call and then shared by the tests that use it, so they get a const
    // reference. The call inside the initializer is to the support function that names the
    // checkpoint, not to this one.
    static const RnnoiseModel model = RnnoiseModel::load_from_safetensors(rnnoise_test::seeded_model());
    return model;
}

TEST(RnnoiseGraphsTest, TenFramesMatchTheTorchNetwork) {
    const auto& reference = rnnoise_test::fixture("network_reference.json");
    // The stored gains hold only for weights generated from the same seed, so a mismatch ends the
    // test before a misleading comparison.
    ASSERT_EQ(reference.require("model_seed").as_i64(), static_cast<std::int64_t>(rnnoise_test::kModelSeed));
    const std::vector<float> features = rnnoise_test::numbers(reference.require("features"));
    const RnnoiseSequenceOutput output = seeded_model().infer_features(features, 10, 65);
    EXPECT_EQ(output.frames, 10);
    EXPECT_EQ(output.gain_bands, 32);
    EXPECT_LE(rnnoise_test::max_abs_difference(output.gains, rnnoise_test::numbers(reference.require("gains"))), 1e-5f);
    EXPECT_LE(rnnoise_test::max_abs_difference(output.vad, rnnoise_test::numbers(reference.require("vad"))), 1e-5f);
}

TEST(RnnoiseGraphsTest, SurplusCapacityRunsAsZeroRowsWithoutChangingTheResult) {
    const RnnoiseWeights& weights = *seeded_model().weights();
    const std::vector<float> features = rnnoise_test::noise(10 * 65, 1.5f, 31);
    // Ten frames in a graph built for 64 leave 54 surplus rows, while the second graph has none.
    RnnoiseSequenceGraph large(weights, 64);
    RnnoiseSequenceGraph exact(weights, 10);
    // Each graph gets its own state, because a run advances the one it is given.
    RnnoiseSequenceState large_state(weights.config);
    RnnoiseSequenceState exact_state(weights.config);
    const RnnoiseSequenceRunOutput a = large.run(features.data(), 10, large_state);
    const RnnoiseSequenceRunOutput b = exact.run(features.data(), 10, exact_state);
    // The output is cut to the real frames: 10 * 32 = 320 gains, not the 2048 of the full
    // capacity.
    ASSERT_EQ(a.gains.size(), 320u);
    ASSERT_EQ(a.vad.size(), 10u);
    EXPECT_LE(rnnoise_test::max_abs_difference(a.gains, b.gains), 1e-6f);
    EXPECT_LE(rnnoise_test::max_abs_difference(a.vad, b.vad), 1e-6f);
    // The state carries over: a second chunk from the exact graph's state continues the sequence.
    const std::vector<float> more = rnnoise_test::noise(10 * 65, 1.5f, 32);
    std::vector<float> both = features;
    both.insert(both.end(), more.begin(), more.end());
    RnnoiseSequenceState whole_state(weights.config);
    const RnnoiseSequenceRunOutput whole = large.run(both.data(), 20, whole_state);
    // exact_state already holds the first ten frames, so this run continues from them. Its gains
    // must match frames 10 to 19 of the single run, which begin at 10 * 32 = 320.
    const RnnoiseSequenceRunOutput second = exact.run(more.data(), 10, exact_state);
    const std::vector<float> whole_tail(whole.gains.begin() + 320, whole.gains.end());
    EXPECT_LE(rnnoise_test::max_abs_difference(second.gains, whole_tail), 1e-6f);
}

TEST(RnnoiseGraphsTest, GraphErrorsCarryTheirTexts) {
    const RnnoiseWeights& weights = *seeded_model().weights();
    EXPECT_EQ(rnnoise_test::error_of([&] { RnnoiseSequenceGraph graph(weights, 0); }),
              "RNNoise sequence graph capacity must be positive");
    // An unrolled graph beyond the 65,536-node budget is refused before anything is allocated.
    EXPECT_EQ(rnnoise_test::error_of([&] { RnnoiseSequenceGraph graph(weights, 5000); }),
              "RNNoise sequence graph capacity exceeds the graph budget: 5000");
    RnnoiseSequenceGraph graph(weights, 64);
    RnnoiseSequenceState state(weights.config);
    // Large enough for 65 frames of 65 features, so the case with 65 frames is refused for
    // exceeding the capacity of 64 and not for lack of data.
    const std::vector<float> features(65 * 65, 0.1f);
    struct Case {
        const float* features;
        std::int64_t count;
    };
    // Too many frames, a null pointer and zero frames share one error text.
    for (const Case& c : {Case{features.data(), 65}, Case{nullptr, 10}, Case{features.data(), 0}}) {
        EXPECT_EQ(rnnoise_test::error_of([&] { graph.run(c.features, c.count, state); }),
                  "RNNoise sequence graph input shape mismatch")
            << c.count;
    }
    // A refused run leaves the state as it was.
    for (const auto* v : {&state.conv1_memory, &state.conv2_memory, &state.gru1_state}) {
        // The state was never run successfully, so it must still hold its initial zeros after the
        // three refusals.
        for (float x : *v) EXPECT_EQ(x, 0.0f);
    }
}

TEST(RnnoiseGraphsTest, ZeroWeightGruHalvesTheState) {
    const RnnoiseModel model =
        RnnoiseModel::load_from_safetensors(rnnoise_test::model_path(RnnoiseModelVariant::zero_weights));
    // The inputs and memories below are non-zero noise, so the fixed values expected at the end
    // follow from the zero weights and not from zero input.
    RnnoiseFrameGraph graph(*model.weights());
    const std::vector<float> features = rnnoise_test::noise(65, 1.0f, 41);
    const std::vector<float> conv1_memory = rnnoise_test::noise(130, 1.0f, 42);
    const std::vector<float> conv2_memory = rnnoise_test::noise(256, 1.0f, 43);
    const std::vector<float> h1 = rnnoise_test::noise(384, 2.0f, 44);
    const std::vector<float> h2 = rnnoise_test::noise(384, 2.0f, 45);
    const std::vector<float> h3 = rnnoise_test::noise(384, 2.0f, 46);
    std::vector<float> c1, c2, o1, o2, o3, gains;
    // A sigmoid cannot give -1, so a value that was never written would be noticed.
    float vad = -1.0f;
    graph.run(features.data(), conv1_memory, conv2_memory, h1, h2, h3, c1, c2, o1, o2, o3, gains, vad);
    for (const auto& [in, out] : {std::pair{&h1, &o1}, std::pair{&h2, &o2}, std::pair{&h3, &o3}}) {
        ASSERT_EQ(out->size(), 384u);
        // With zero weights the gate is sigmoid(0) = 0.5 and the candidate tanh(0) = 0, so the new
        // state is 0.5 * h + 0.5 * 0: 1.2 becomes 0.6. Halving is exact in floating point here,
        // which allows an exact comparison.
        for (std::size_t i = 0; i < 384; ++i) EXPECT_EQ((*out)[i], 0.5f * (*in)[i]) << i;
    }
    EXPECT_EQ(c1, std::vector<float>(128, 0.0f));
    EXPECT_EQ(c2, std::vector<float>(384, 0.0f));
    // The output layers see zero as well, so each gain and the voice value are sigmoid(0) = 0.5.
    EXPECT_EQ(gains, std::vector<float>(32, 0.5f));
    EXPECT_EQ(vad, 0.5f);
}

}  // namespace
