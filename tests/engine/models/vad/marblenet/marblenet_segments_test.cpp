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
        expect_segments(speech_segments_from_logits(c.logits, config_16k(), c.threshold, 16000), c.segments, c.name);
    }
}

TEST(MarbleNetSegmentsTest, PositionsScaleByHopAndTotalStrideIntoTheInputRate) {
    const MarbleNetLogits logits{4, 1, {-9.0f, 9.0f, 9.0f, -9.0f}};
    // Frames 1..2 of 160 x 2 samples: [320, 960) at 16 kHz.
    expect_segments(speech_segments_from_logits(logits, config_16k(2), 0.5f, 16000), {{320, 960, sigmoid(9.0)}},
                    "16k");
    // 320 x 44100 / 16000 = 882, 960 x 44100 / 16000 = 2646.
    expect_segments(speech_segments_from_logits(logits, config_16k(2), 0.5f, 44100), {{882, 2646, sigmoid(9.0)}},
                    "44.1k");
    // 320 x 11025 / 16000 = 220.5 and 960 x 11025 / 16000 = 661.5, truncated.
    expect_segments(speech_segments_from_logits(logits, config_16k(2), 0.5f, 11025), {{220, 661, sigmoid(9.0)}},
                    "11.025k");
}

TEST(MarbleNetSegmentsTest, ZeroClassesAreRefused) {
    EXPECT_EQ(error_of([] { speech_segments_from_logits({2, 0, {}}, config_16k(), 0.5f, 16000); }),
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
    for (std::int64_t t = 0; t <= 101; ++t) {
        const float p = t < 101 ? sigmoid(static_cast<double>(logits[t * 2 + 1]) - logits[t * 2]) : 0.0f;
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
    ASSERT_EQ(expected.back().end, 101 * 160);  // the last run reaches the end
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
    // samples at 16 kHz, 8000 / 160 + 1 = 51 frames, so speech ends at 51 x 160 = 8160 model
    // samples, 8160 x 44100 / 16000 = 22491 input samples.
    std::vector<float> stereo(2 * 22050);
    for (std::size_t i = 0; i < stereo.size(); ++i) stereo[i] = (i % 2 == 0 ? 0.25f : -0.125f) * ((i / 2) % 7 == 0);
    const auto segments = runtime.detect_speech(AudioBuffer{44100, 2, stereo}, 0.5f);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].start, 0);
    EXPECT_EQ(segments[0].end, 22491);
    EXPECT_NEAR(segments[0].confidence, sigmoid(2.0), 1e-6f);
}

}  // namespace
