// The streaming session against the whole-waveform path, its reset and move semantics, the
// convolution-memory shift and the session's error texts.
#include "engine/models/enhancement/rnnoise/rnnoise_streaming_session.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "engine/models/enhancement/rnnoise/rnnoise_model.h"
#include "tests/engine/models/enhancement/rnnoise/rnnoise_test_support.h"

namespace {

using namespace engine::audio;

// Feeds RnnoiseStreamingSession one frame at a time, as 480 samples or 65 features, and holds the
// results against the model's whole-input calls. The model is loaded on first use and shared by
// the tests; each session keeps its own signal state, so tests do not affect one another. Frames
// must go in order, because every result depends on the frames before it. The same dependence is
// used to show that a reset clears the state and that a move carries it along.
const RnnoiseModel& model() {
    static const RnnoiseModel loaded = RnnoiseModel::load_from_safetensors(rnnoise_test::seeded_model());
    return loaded;
}

// Holds 480 samples for each vad value.
struct Streamed {
    std::vector<float> samples;
    std::vector<float> vad;
};

// Feeds the frames from first_frame on, in order, without resetting the session, so consecutive
// ranges continue one stream. A count of 0 means all whole frames that remain; 1000 samples give
// 1000 / 480 = 2 frames and the last 40 samples are left out. first_frame must not lie past the
// last whole frame, as the subtraction is unsigned.
Streamed stream(RnnoiseStreamingSession& session, const std::vector<float>& input, std::size_t first_frame = 0,
                std::size_t frames = 0) {
    if (frames == 0) frames = input.size() / 480 - first_frame;
    Streamed out;
    // The session writes straight into this buffer, so it needs its full size before the loop.
    out.samples.resize(frames * 480);
    for (std::size_t f = 0; f < frames; ++f) {
        out.vad.push_back(session.process_audio_frame(input.data() + (first_frame + f) * 480,
                                                      out.samples.data() + f * 480, 480));
    }
    return out;
}

TEST(RnnoiseStreamingSessionTest, FrameByFrameEqualsTheWholeWaveform) {
    // More than one 64-frame chunk, with silent stretches between noise bursts.
    std::vector<float> input = rnnoise_test::noise(90 * 480, 0.3f, 91);
    // Frames 20 to 29 are silent and lie inside the first chunk, with noise on both sides.
    for (std::size_t i = 20 * 480; i < 30 * 480; ++i) input[i] = 0.0f;
    // This path runs 90 frames as 64 + 26, while the session takes 90 single steps; the two must
    // agree across the chunk boundary too.
    const RnnoiseWaveformOutput whole = model().process_mono_48k(input);
    RnnoiseStreamingSession session = model().create_streaming_session();
    const Streamed streamed = stream(session, input);
    EXPECT_LE(rnnoise_test::max_abs_difference(streamed.samples, whole.samples), 1e-5f);
    EXPECT_LE(rnnoise_test::max_abs_difference(streamed.vad, whole.vad), 1e-5f);
}

TEST(RnnoiseStreamingSessionTest, ResetReturnsToAFreshSession) {
    const std::vector<float> input = rnnoise_test::noise(12 * 480, 0.3f, 92);
    RnnoiseStreamingSession fresh = model().create_streaming_session();
    const Streamed expected = stream(fresh, input);
    RnnoiseStreamingSession used = model().create_streaming_session();
    // Louder, different noise leaves state behind that would alter the next run if reset() missed
    // part of it.
    stream(used, rnnoise_test::noise(7 * 480, 0.5f, 93));
    used.reset();
    const Streamed actual = stream(used, input);
    // Equal state and equal input repeat the same computation, so no tolerance is needed.
    EXPECT_EQ(actual.samples, expected.samples);
    EXPECT_EQ(actual.vad, expected.vad);
}

TEST(RnnoiseStreamingSessionTest, MovedSessionContinuesAndItsSourceIsEmpty) {
    const std::vector<float> input = rnnoise_test::noise(8 * 480, 0.3f, 94);
    RnnoiseStreamingSession reference = model().create_streaming_session();
    const Streamed expected = stream(reference, input);

    RnnoiseStreamingSession source = model().create_streaming_session();
    // Frames 0 to 3 go through the source and 4 to 7 through the session it is moved into. A move
    // that lost state would make the second half differ from the uninterrupted run.
    const Streamed head = stream(source, input, 0, 4);
    RnnoiseStreamingSession target(std::move(source));
    const Streamed tail = stream(target, input, 4, 4);
    std::vector<float> joined = head.samples;
    joined.insert(joined.end(), tail.samples.begin(), tail.samples.end());
    EXPECT_EQ(joined, expected.samples);

    std::vector<float> out(480);
    const std::vector<float> features(65, 0.0f);
    // The moved-from session refuses every call. Audio frames have an error text of their own;
    // feature frames and reset share another.
    EXPECT_EQ(rnnoise_test::error_of([&] { source.process_audio_frame(input.data(), out.data(), 480); }),
              "RNNoise audio frame session is not initialized");
    EXPECT_EQ(rnnoise_test::error_of([&] { source.process_frame(features.data(), 65); }),
              "RNNoise streaming session is not initialized");
    EXPECT_EQ(rnnoise_test::error_of([&] { source.reset(); }), "RNNoise streaming session is not initialized");
    // Assigning a live session makes the source usable again, and reset() proves it because it
    // threw just before.
    source = std::move(target);
    EXPECT_NO_THROW(source.reset());
}

TEST(RnnoiseStreamingSessionTest, ErrorsCarryTheirTexts) {
    RnnoiseStreamingSession session = model().create_streaming_session();
    const std::vector<float> samples(480, 0.0f);
    std::vector<float> out(480);
    const std::vector<float> features(65, 0.0f);
    struct Case {
        std::function<void()> call;
        const char* message;
    };
    // Every call breaks one argument and keeps the others valid, so the text can only come from
    // that argument. Null pointers give the same texts as an uninitialized session.
    const Case cases[] = {
        {[&] { session.process_audio_frame(samples.data(), out.data(), 479); }, "RNNoise audio frame size mismatch"},
        {[&] { session.process_audio_frame(nullptr, out.data(), 480); }, "RNNoise audio frame session is not initialized"},
        {[&] { session.process_audio_frame(samples.data(), nullptr, 480); },
         "RNNoise audio frame session is not initialized"},
        {[&] { session.process_frame(features.data(), 64); }, "RNNoise frame feature size mismatch"},
        {[&] { session.process_frame(nullptr, 65); }, "RNNoise streaming session is not initialized"},
        {[] { RnnoiseStreamingSession bad(nullptr); }, "RNNoise streaming session requires weights"},
    };
    for (const Case& c : cases) EXPECT_EQ(rnnoise_test::error_of(c.call), c.message);
}

TEST(RnnoiseStreamingSessionTest, FeatureFramesMatchTheSequenceGraph) {
    const std::vector<float> features = rnnoise_test::noise(6 * 65, 1.5f, 95);
    const RnnoiseSequenceOutput sequence = model().infer_features(features, 6, 65);
    RnnoiseStreamingSession session = model().create_streaming_session();
    for (std::size_t f = 0; f < 6; ++f) {
        const RnnoiseFrameOutput frame = session.process_frame(features.data() + f * 65, 65);
        // Row f of the gains starts at f x 32; frame 5 is values 160 to 191.
        const std::vector<float> expected(sequence.gains.begin() + f * 32, sequence.gains.begin() + (f + 1) * 32);
        EXPECT_LE(rnnoise_test::max_abs_difference(frame.gains, expected), 1e-5f) << f;
        EXPECT_NEAR(frame.vad, sequence.vad[f], 1e-5f) << f;
    }
}

TEST(RnnoiseStreamingSessionTest, ShiftAppendKeepsTheNewestTwoBlocks) {
    // Two blocks of two values, oldest first: appending {5, 6} drops {1, 2} and moves {3, 4} to
    // the front.
    std::vector<float> memory = {1.0f, 2.0f, 3.0f, 4.0f};
    const float next[] = {5.0f, 6.0f};
    shift_append(memory, next, 2);
    EXPECT_EQ(memory, (std::vector<float>{3.0f, 4.0f, 5.0f, 6.0f}));

    // Two blocks of 65 need 130 values, so this memory is one short.
    std::vector<float> odd(129, 0.0f);
    const std::vector<float> block(65, 1.0f);
    EXPECT_EQ(rnnoise_test::error_of([&] { shift_append(odd, block.data(), 65); }),
              "RNNoise tensor size mismatch: conv memory");
    // A negative block size is reported as the same mismatch.
    EXPECT_EQ(rnnoise_test::error_of([&] { shift_append(memory, next, -1); }),
              "RNNoise tensor size mismatch: conv memory");
}

}  // namespace
