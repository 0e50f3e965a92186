// From class scores to speech segments: the probability rules, runs and their positions, on
// hand-made scores and through the whole detector (checked against the PyTorch logits).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/audio/mono_conversion.h"
#include "engine/models/vad/marblenet/marblenet_vad_runtime.h"
#include "tests/engine/models/vad/marblenet/marblenet_test_support.h"

namespace {

using engine::assets::TensorStorageType;
using engine::models::marblenet_vad::load_marblenet_weights_cached;
using engine::models::marblenet_vad::MarbleNetConfig;
using engine::models::marblenet_vad::MarbleNetLogits;
using engine::models::marblenet_vad::MarbleNetRuntime;
using engine::models::marblenet_vad::speech_segments_from_logits;
using engine::runtime::AudioBuffer;
using engine::runtime::SpeechSegment;
using marblenet_test::error_of;

struct Expected {
    std::int64_t start;
    std::int64_t end;
    float score;
};

void expect_segments(const std::vector<SpeechSegment>& actual, const std::vector<Expected>& expected,
                     const std::string& label) {
    ASSERT_EQ(actual.size(), expected.size()) << label;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].start, expected[i].start) << label << " #" << i;
        EXPECT_EQ(actual[i].end, expected[i].end) << label << " #" << i;
        EXPECT_NEAR(actual[i].confidence, expected[i].score, 1e-6f) << label << " #" << i;
        EXPECT_TRUE(actual[i].label.empty()) << label;
    }
}

MarbleNetConfig config_16k(std::int64_t total_stride = 1) {
    MarbleNetConfig config;
    config.sample_rate = 16000;
    config.hop_length = 160;
    config.total_stride = total_stride;
    return config;
}

float sigmoid(double x) { return static_cast<float>(1.0 / (1.0 + std::exp(-x))); }

// The samples at the input rate that all of the logits' frames span.
std::int64_t spanned_samples(const MarbleNetLogits& logits, const MarbleNetConfig& config, std::int64_t rate) {
    return logits.frames * config.hop_length * config.total_stride * rate / config.sample_rate;
}

TEST(MarbleNetSegmentsTest, ProbabilityRulesPerClassCount) {
    struct Case {
        std::string name;
        MarbleNetLogits logits;
        float threshold;
        std::vector<Expected> segments;
    };
    const std::vector<Case> cases = {
        // One class: the sigmoid of its score; sigmoid(0) equals a threshold of 0.5 and counts.
        {"one_class", {4, 1, {0.0f, -3.0f, 0.0f, 2.0f}}, 0.5f,
         {{0, 160, 0.5f}, {320, 640, (0.5f + sigmoid(2.0)) / 2.0f}}},
        {"one_class_above", {4, 1, {0.0f, -3.0f, 0.0f, 2.0f}}, 0.5000001f, {{480, 640, sigmoid(2.0)}}},
        // Two classes: class 1 against class 0.
        {"two_classes", {3, 2, {0.3f, 1.2f, 1.0f, -1.0f, 40.0f, 40.5f}}, 0.55f,
         {{0, 160, sigmoid(0.9)}, {320, 480, sigmoid(0.5)}}},
        // Three classes: the third is ignored however large.
        {"three_classes", {2, 3, {0.0f, 0.0f, 90.0f, 1.0f, 0.0f, -90.0f}}, 0.5f, {{0, 160, 0.5f}}},
        // A run that reaches the last frame is closed by the final flush.
        {"trailing_run", {5, 1, {-5.0f, 5.0f, -5.0f, 5.0f, 5.0f}}, 0.5f,
         {{160, 320, sigmoid(5.0)}, {480, 800, sigmoid(5.0)}}},
        {"nothing", {3, 1, {-1.0f, -2.0f, -3.0f}}, 0.5f, {}},
    };
    for (const Case& c : cases) {
        expect_segments(speech_segments_from_logits(c.logits, config_16k(), c.threshold, 16000,
                                                    spanned_samples(c.logits, config_16k(), 16000)),
                        c.segments, c.name);
    }
}

TEST(MarbleNetSegmentsTest, PositionsScaleByHopAndTotalStrideIntoTheInputRate) {
    const MarbleNetLogits logits{4, 1, {-9.0f, 9.0f, 9.0f, -9.0f}};
    // Frames 1..2 of 160 x 2 samples: [320, 960) at 16 kHz.
    expect_segments(speech_segments_from_logits(logits, config_16k(2), 0.5f, 16000,
                                                spanned_samples(logits, config_16k(2), 16000)),
                    {{320, 960, sigmoid(9.0)}}, "16k");
    // 320 x 44100 / 16000 = 882, 960 x 44100 / 16000 = 2646.
    expect_segments(speech_segments_from_logits(logits, config_16k(2), 0.5f, 44100,
                                                spanned_samples(logits, config_16k(2), 44100)),
                    {{882, 2646, sigmoid(9.0)}}, "44.1k");
    // 320 x 11025 / 16000 = 220.5 and 960 x 11025 / 16000 = 661.5, truncated.
    expect_segments(speech_segments_from_logits(logits, config_16k(2), 0.5f, 11025,
                                                spanned_samples(logits, config_16k(2), 11025)),
                    {{220, 661, sigmoid(9.0)}}, "11.025k");
}

// Centred framing and pad_to leave frames at and past the input's end: they take no part, and
// no segment reaches past the last input sample.
TEST(MarbleNetSegmentsTest, FramesFromTheInputEndOnTakeNoPartAndEndsAreClamped) {
    struct Case {
        std::vector<float> scores;  // one class, frames of 160 samples at 16 kHz
        std::int64_t input_samples;
        std::vector<Expected> segments;
    };
    const float s9 = sigmoid(9.0);
    const float s2 = sigmoid(2.0);
    const std::vector<Case> cases = {
        {{9, -9, 9, 9}, 640, {{0, 160, s9}, {320, 640, s9}}},
        {{9, -9, 9, 9}, 500, {{0, 160, s9}, {320, 500, s9}}},  // the last frame starts inside
        {{9, -9, 9, 9}, 480, {{0, 160, s9}, {320, 480, s9}}},  // ... or at the end
        {{9, -9, 9, 9}, 330, {{0, 160, s9}, {320, 330, s9}}},
        {{9, -9, 9, 9}, 320, {{0, 160, s9}}},  // a run that would start at the end is none
        {{9, -9, 9, 9}, 100, {{0, 100, s9}}},
        {{9, 9, 2}, 321, {{0, 321, (2.0f * s9 + s2) / 3.0f}}},
        {{9, 9, 2}, 320, {{0, 320, s9}}},  // the frame past the end adds nothing to the mean
        {{-9, 9}, 1, {}},
    };
    for (const Case& c : cases) {
        const MarbleNetLogits logits{static_cast<std::int64_t>(c.scores.size()), 1, c.scores};
        expect_segments(speech_segments_from_logits(logits, config_16k(), 0.5f, 16000, c.input_samples), c.segments,
                        std::to_string(c.scores.size()) + " frames in " + std::to_string(c.input_samples));
    }
}

TEST(MarbleNetSegmentsTest, ZeroClassesAreRefused) {
    EXPECT_EQ(error_of([] { speech_segments_from_logits({2, 0, {}}, config_16k(), 0.5f, 16000, 320); }),
              "MarbleNet VAD output must have at least one class");
}

// The whole detector on the reference signal: its segments are the runs of the PyTorch logits.
TEST(MarbleNetDetectTest, SegmentsFollowTheReferenceLogits) {
    const auto weights = load_marblenet_weights_cached(
        marblenet_test::write_model(marblenet_test::fresh_directory("detect"), marblenet_test::ModelSpec{}));
    auto context = marblenet_test::cpu_context();
    MarbleNetRuntime runtime(weights, context, TensorStorageType::native);

    constexpr float kThreshold = 0.75f;
    const std::vector<float> logits = marblenet_test::read_fixture("logits_16k_c2.f32");
    std::vector<Expected> expected;
    double sum = 0.0;
    int count = 0;
    // Frame 100 is centred on the last sample and starts at the input's end: it takes no part.
    for (std::int64_t t = 0; t <= 100; ++t) {
        const float p = t < 100 ? sigmoid(static_cast<double>(logits[t * 2 + 1]) - logits[t * 2]) : 0.0f;
        ASSERT_GT(std::abs(p - kThreshold), 1e-3f) << "frame " << t << " too close to the threshold to decide";
        if (p >= kThreshold) {
            if (count == 0) expected.push_back({t * 160, 0, 0.0f});
            sum += p;
            ++count;
        } else if (count > 0) {
            expected.back().end = t * 160;
            expected.back().score = static_cast<float>(sum / count);
            sum = 0.0;
            count = 0;
        }
    }
    ASSERT_GE(expected.size(), 3u);
    ASSERT_EQ(expected.back().end, 16000);  // the last run reaches the end of the input
    const auto segments =
        runtime.detect_speech(AudioBuffer{16000, 1, marblenet_test::test_signal(16000)}, kThreshold);
    ASSERT_EQ(segments.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(segments[i].start, expected[i].start) << i;
        EXPECT_EQ(segments[i].end, expected[i].end) << i;
        EXPECT_NEAR(segments[i].confidence, expected[i].score, 1e-4f) << i;
    }
}

TEST(MarbleNetDetectTest, StereoInputIsMixedResampledAndAnsweredInItsOwnRate) {
    // A decoder that ignores its input and always says speech (p = sigmoid(2)).
    marblenet_test::ModelSpec spec;
    spec.edit_weights = [](model_writers::TensorFileBuilder& builder) {
        builder.replace("decoder.layer0.weight", std::vector<float>(16, 0.0f));
        builder.replace("decoder.layer0.bias", {0.0f, 2.0f});
    };
    const auto weights =
        load_marblenet_weights_cached(marblenet_test::write_model(marblenet_test::fresh_directory("stereo"), spec));
    auto context = marblenet_test::cpu_context();
    MarbleNetRuntime runtime(weights, context, TensorStorageType::native);

    // 0.5 s of stereo at 44.1 kHz: 22050 frames become round(22050 x 16000 / 44100) = 8000
    // samples at 16 kHz, 8000 / 160 + 1 = 51 frames; the last starts at 8000 x 44100 / 16000 =
    // 22050, the input's end, so speech runs over the whole input.
    std::vector<float> stereo(2 * 22050);
    for (std::size_t i = 0; i < stereo.size(); ++i) stereo[i] = (i % 2 == 0 ? 0.25f : -0.125f) * ((i / 2) % 7 == 0);
    const auto segments = runtime.detect_speech(AudioBuffer{44100, 2, stereo}, 0.5f);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].start, 0);
    EXPECT_EQ(segments[0].end, 22050);
    EXPECT_NEAR(segments[0].confidence, sigmoid(2.0), 1e-6f);
}

// A detector of loudness: one plain block of kernel 1 takes the mean log-mel value of a frame
// (negated, through the ReLU) and the decoder says speech while that mean is above -9. A silent
// frame is ln(2^-24) = -16.6 in every band, far below; a frame of 0.0 (energy 1) is far above.
marblenet_test::ModelSpec loudness_spec(std::int64_t pad_to) {
    marblenet_test::ModelSpec spec;
    spec.pad_to = pad_to;
    spec.classes = 1;
    spec.blocks = {{1, 1, 1, 1, 1, false, false}};
    spec.edit_weights = [](model_writers::TensorFileBuilder& builder) {
        builder.replace("encoder.encoder.0.mconv.0.conv.weight", std::vector<float>(80, -1.0f / 80.0f));
        builder.replace("encoder.encoder.0.mconv.1.weight", {1.0f});
        builder.replace("encoder.encoder.0.mconv.1.bias", {0.0f});
        builder.replace("encoder.encoder.0.mconv.1.running_mean", {0.0f});
        builder.replace("encoder.encoder.0.mconv.1.running_var", {0.999f});
        builder.replace("decoder.layer0.weight", {-1.0f});
        builder.replace("decoder.layer0.bias", {9.0f});
    };
    return spec;
}

// Lengths of one sample, whole hops and one past, with and without pad_to: speech everywhere
// is one segment of exactly the input, and silence, padded or not, is none.
TEST(MarbleNetDetectTest, SegmentsStayInsideTheInputAndPaddingNeverSoundsLikeSpeech) {
    auto context = marblenet_test::cpu_context();
    for (const std::int64_t pad_to : {0, 16}) {
        const auto weights = load_marblenet_weights_cached(marblenet_test::write_model(
            marblenet_test::fresh_directory("loudness_" + std::to_string(pad_to)), loudness_spec(pad_to)));
        MarbleNetRuntime runtime(weights, context, TensorStorageType::native);
        for (const std::int64_t length : {1, 160 * 50, 160 * 50 + 1}) {
            const std::string label = "pad_to " + std::to_string(pad_to) + ", " + std::to_string(length) + " samples";
            marblenet_test::Stream stream(3);
            std::vector<float> loud(static_cast<std::size_t>(length));
            for (float& sample : loud) sample = static_cast<float>(stream.uniform() - 0.5);
            const auto speech = runtime.detect_speech(AudioBuffer{16000, 1, loud}, 0.5f);
            ASSERT_EQ(speech.size(), 1u) << label;
            EXPECT_EQ(speech[0].start, 0) << label;
            EXPECT_EQ(speech[0].end, length) << label;

            const std::vector<float> silent(static_cast<std::size_t>(length), 0.0f);
            EXPECT_TRUE(runtime.detect_speech(AudioBuffer{16000, 1, silent}, 0.5f).empty()) << label;
        }
    }
}

}  // namespace
