// The model handle: loading, whole-waveform chunking over the cached sequence graph, feature
// inference and its errors, on generated checkpoints of the real shapes.
#include "engine/models/enhancement/rnnoise/rnnoise_model.h"

#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

#include "engine/models/enhancement/rnnoise/rnnoise_graphs.h"
#include "tests/engine/models/enhancement/rnnoise/rnnoise_test_support.h"

namespace {

using namespace engine::audio;
using model_writers::RnnoiseModelVariant;

// Runs RnnoiseModel on generated checkpoints and compares its results between calls, handles and
// sessions instead of against stored numbers. Waveforms are cut into frames of 480 samples and
// feature input into rows of 65 values; each frame yields one vad value, each feature row also 32
// gains. Both kinds of call go through one sequence graph that is cached in the weights and
// handles at most 64 frames at a time. Tests load models of their own, because a graph left behind
// by another test would change the capacities seen here.
RnnoiseModel load_seeded() { return RnnoiseModel::load_from_safetensors(rnnoise_test::seeded_model()); }

// The cache belongs to the weights, so handles that share weights share the graph too. The pointer
// is borrowed: a later call that needs a larger graph replaces the object behind it.
const RnnoiseSequenceGraph* cached_graph(const RnnoiseModel& model) { return model.weights()->sequence_graph.get(); }

std::vector<float> speechless_noise(std::size_t samples, std::uint64_t seed) {
    return rnnoise_test::noise(samples, 0.3f, seed);
}

TEST(RnnoiseModelTest, LoadsTheCheckpointWithTheFixedConfiguration) {
    const RnnoiseModel model = load_seeded();
    EXPECT_EQ(model.source_path(), rnnoise_test::seeded_model());
    const RnnoiseConfig& config = model.config();
    EXPECT_EQ(config.input_features, 65);
    EXPECT_EQ(config.conv1_channels, 128);
    EXPECT_EQ(config.conv2_channels, 384);
    EXPECT_EQ(config.gru_size, 384);
    EXPECT_EQ(config.gain_bands, 32);
    // Loading builds no graph. The first inference does, because the capacity depends on that
    // call's length.
    EXPECT_EQ(cached_graph(model), nullptr);
}

TEST(RnnoiseModelTest, MisshapenRecurrentWeightsFailTheLoad) {
    // The shapes are checked during the load itself, so a misshapen checkpoint never yields a
    // handle.
    EXPECT_THROW(RnnoiseModel::load_from_safetensors(rnnoise_test::model_path(RnnoiseModelVariant::small_gru2_hh)),
                 std::runtime_error);
}

TEST(RnnoiseModelTest, EmptyAndMovedFromModelsRefuseWork) {
    RnnoiseModel empty;
    // The configuration can be read without weights; only work that needs them is refused.
    EXPECT_EQ(empty.config().gru_size, 384);
    EXPECT_TRUE(empty.source_path().empty());
    const std::vector<float> samples(480, 0.1f);
    EXPECT_EQ(rnnoise_test::error_of([&] { empty.create_streaming_session(); }), "RNNoise model is not initialized");
    EXPECT_EQ(rnnoise_test::error_of([&] { empty.process_mono_48k(samples); }), "RNNoise model is not initialized");
    // One row of 65 values is a valid shape, so the absent weights are the only reason left to
    // refuse.
    EXPECT_EQ(rnnoise_test::error_of([&] { empty.infer_features(std::vector<float>(65), 1, 65); }),
              "RNNoise model is not initialized");
    EXPECT_EQ(rnnoise_test::error_of([] { RnnoiseModel model(nullptr); }), "RNNoise model requires weights");

    RnnoiseModel source = load_seeded();
    RnnoiseModel target(std::move(source));
    // Moving takes the weights along, so the source now answers like a default-constructed handle.
    EXPECT_EQ(rnnoise_test::error_of([&] { source.process_mono_48k(samples); }), "RNNoise model is not initialized");
    EXPECT_EQ(target.process_mono_48k(samples).samples.size(), 480u);
    // Move assignment makes an empty handle usable again. 480 samples are exactly one frame, hence
    // one vad value.
    empty = std::move(target);
    EXPECT_EQ(empty.process_mono_48k(samples).vad.size(), 1u);
}

TEST(RnnoiseModelTest, InputErrorsCarryTheirTexts) {
    const RnnoiseModel model = load_seeded();
    EXPECT_EQ(rnnoise_test::error_of([&] { model.process_mono_48k({}); }), "RNNoise waveform input is empty");
    struct Case {
        std::size_t values;
        std::int64_t frames;
        std::int64_t length;
    };
    // The first case is consistent in itself (128 = 2 x 64) but its rows are not 65 wide. Zero
    // frames are refused even though 0 values match 0 x 65, 194 values are one short of 3 x 65,
    // and a negative frame count fails as well.
    for (const Case& c : {Case{64 * 2, 2, 64}, Case{0, 0, 65}, Case{65 * 3 - 1, 3, 65}, Case{65, -1, 65}}) {
        EXPECT_EQ(rnnoise_test::error_of([&] { model.infer_features(std::vector<float>(c.values), c.frames, c.length); }),
                  "RNNoise feature sequence shape mismatch")
            << c.frames << " x " << c.length;
    }
}

TEST(RnnoiseModelTest, OutputIsTheInputsLengthAndTwoFramesLate) {
    const RnnoiseModel model = load_seeded();
    // A single sample is filled up to one frame, giving one vad value, and the output is cut back
    // to one sample. It is zero because the processed input only appears 960 samples later.
    const RnnoiseWaveformOutput one = model.process_mono_48k({0.25f});
    EXPECT_EQ(one.sample_rate, 48000);
    EXPECT_EQ(one.samples, std::vector<float>{0.0f});
    ASSERT_EQ(one.vad.size(), 1u);

    // 961 samples make three frames; output sample 960 is the processed input sample 0, as it
    // is for the same input zero-padded to whole frames.
    const std::vector<float> input = speechless_noise(961, 51);
    const RnnoiseWaveformOutput out = model.process_mono_48k(input);
    ASSERT_EQ(out.samples.size(), 961u);
    EXPECT_EQ(out.vad.size(), 3u);
    for (std::size_t i = 0; i < 480; ++i) EXPECT_EQ(out.samples[i], 0.0f) << i;
    std::vector<float> padded = input;
    // 1440 is 3 x 480, the whole frames that 961 samples are rounded up to, so both calls process
    // the same three frames.
    padded.resize(1440, 0.0f);
    const RnnoiseWaveformOutput whole = model.process_mono_48k(padded);
    EXPECT_EQ(out.samples[960], whole.samples[960]);
    // Without this, the equality above would also hold for an output that is zero throughout.
    EXPECT_NE(out.samples[960], 0.0f);
}

TEST(RnnoiseModelTest, SequenceGraphIsBuiltForTheLargestChunkAndReused) {
    const RnnoiseModel model = load_seeded();
    // 100 frames exceed the limit of 64 and run as 64 + 36, so the largest chunk sets the capacity
    // to 64.
    const std::vector<float> long_input = speechless_noise(100 * 480, 61);
    const std::vector<float> short_input = speechless_noise(10 * 480, 62);
    // The reference comes from a separate model, whose graph is built for 10 frames; on the model
    // under test it would occupy the cache first.
    const RnnoiseWaveformOutput reference_short = load_seeded().process_mono_48k(short_input);

    const RnnoiseWaveformOutput long_output = model.process_mono_48k(long_input);
    EXPECT_EQ(long_output.vad.size(), 100u);
    const RnnoiseSequenceGraph* graph = cached_graph(model);
    ASSERT_NE(graph, nullptr);
    EXPECT_EQ(graph->capacity(), 64);
    // A 10-frame call reuses the capacity-64 graph (54 surplus rows of zeros) and gives what a
    // capacity-10 graph gives.
    const RnnoiseWaveformOutput short_output = model.process_mono_48k(short_input);
    // The same address shows that the shorter call did not rebuild the graph.
    EXPECT_EQ(cached_graph(model), graph);
    EXPECT_LE(rnnoise_test::max_abs_difference(short_output.samples, reference_short.samples), 1e-6f);
    EXPECT_LE(rnnoise_test::max_abs_difference(short_output.vad, reference_short.vad), 1e-6f);

    const RnnoiseModel growing = load_seeded();
    // The capacity follows the longest chunk so far: 10 frames build 10, 20 frames replace that
    // with 20, and 5 feature rows leave it at 20. The last call also shows that waveform and
    // feature calls share the cache.
    growing.process_mono_48k(short_input);
    EXPECT_EQ(cached_graph(growing)->capacity(), 10);
    growing.process_mono_48k(speechless_noise(20 * 480, 63));
    EXPECT_EQ(cached_graph(growing)->capacity(), 20);
    growing.infer_features(std::vector<float>(5 * 65, 0.5f), 5, 65);
    EXPECT_EQ(cached_graph(growing)->capacity(), 20);
}

TEST(RnnoiseModelTest, LongInputsRunInChunksThatCarryTheState) {
    const RnnoiseModel model = load_seeded();
    const std::vector<float> features = rnnoise_test::noise(100 * 65, 1.5f, 71);
    const RnnoiseSequenceOutput all = model.infer_features(features, 100, 65);
    ASSERT_EQ(all.gains.size(), 3200u);
    // The first 64 frames alone give the same gains: the chunk boundary is invisible to them,
    // and the 36 after it continue from the carried state, so they differ from a fresh start.
    const std::vector<float> head(features.begin(), features.begin() + 64 * 65);
    // Both calls run these 64 rows on a graph of capacity 64 from the same starting state, which
    // is why the gains can be compared exactly.
    const RnnoiseSequenceOutput first = model.infer_features(head, 64, 65);
    EXPECT_EQ(std::vector<float>(all.gains.begin(), all.gains.begin() + 64 * 32), first.gains);
    const std::vector<float> tail(features.begin() + 64 * 65, features.end());
    const RnnoiseSequenceOutput fresh = model.infer_features(tail, 36, 65);
    // If the state were dropped at the boundary, the second chunk would repeat the fresh run on
    // the same 36 rows and the difference would vanish.
    EXPECT_GT(rnnoise_test::max_abs_difference(std::vector<float>(all.gains.begin() + 64 * 32, all.gains.end()),
                                               fresh.gains),
              1e-4f);
}

TEST(RnnoiseModelTest, CallsAreIndependent) {
    const RnnoiseModel model = load_seeded();
    // 3460 samples are seven whole frames and a partial eighth, so the filling up of the last
    // frame is repeated as well.
    const std::vector<float> input = speechless_noise(7 * 480 + 100, 81);
    const RnnoiseWaveformOutput a = model.process_mono_48k(input);
    const RnnoiseWaveformOutput b = model.process_mono_48k(input);
    // State left over from the first call would show here, since the second starts on the same
    // samples.
    EXPECT_EQ(a.samples, b.samples);
    EXPECT_EQ(a.vad, b.vad);
}

TEST(RnnoiseModelTest, HandlesSharingWeightsMayRunFromSeveralThreads) {
    // Calls of different lengths replace the shared graph cache while others compute on it;
    // the model serialises them, so every result equals the one of a call made alone.
    const RnnoiseModel model = load_seeded();
    const std::vector<float> short_input = speechless_noise(10 * 480, 101);
    const std::vector<float> long_input = speechless_noise(70 * 480, 102);
    // Each reference uses freshly loaded weights, so no other call touches its graph and the
    // shared cache below starts empty.
    const RnnoiseWaveformOutput short_alone = load_seeded().process_mono_48k(short_input);
    const RnnoiseWaveformOutput long_alone = load_seeded().process_mono_48k(long_input);
    // A second handle on the same weights: it has the same graph cache as the first, which is what
    // makes the threads collide.
    RnnoiseModel other(model.weights());
    RnnoiseStreamingSession session = model.create_streaming_session();
    // All result buffers get their size before the threads start, and each thread writes only to
    // its own, so the test needs no lock.
    std::vector<RnnoiseWaveformOutput> short_runs(3), long_runs(3);
    std::vector<float> streamed(long_input.size());
    {
        std::thread a([&] {
            for (auto& run : short_runs) run = model.process_mono_48k(short_input);
        });
        std::thread b([&] {
            for (auto& run : long_runs) run = other.process_mono_48k(long_input);
        });
        std::thread c([&] {
            // The session carries state from frame to frame, so a single thread feeds it, in
            // order.
            for (std::size_t f = 0; f < 70; ++f) {
                session.process_audio_frame(long_input.data() + f * 480, streamed.data() + f * 480, 480);
            }
        });
        a.join();
        b.join();
        c.join();
    }
    // Depending on timing, a short run may use a graph of capacity 10 or 64, so a small tolerance
    // replaces exact equality.
    for (const auto& run : short_runs) EXPECT_LE(rnnoise_test::max_abs_difference(run.samples, short_alone.samples), 1e-6f);
    for (const auto& run : long_runs) EXPECT_LE(rnnoise_test::max_abs_difference(run.samples, long_alone.samples), 1e-6f);
    EXPECT_LE(rnnoise_test::max_abs_difference(streamed, long_alone.samples), 1e-5f);
}

}  // namespace
