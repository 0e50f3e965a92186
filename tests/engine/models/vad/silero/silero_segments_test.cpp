// Offline segment decoding and the streaming state machine on injected probabilities, and the
// checks of streamed chunks and offline audio. Generated weights: no number here depends on them.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

#include "engine/models/vad/silero/silero_vad_runtime.h"
#include "tests/engine/models/vad/silero/silero_test_support.h"

namespace {

using engine::models::silero_vad::load_silero_weights_cached;
using engine::models::silero_vad::silero_sample_limits;
using engine::models::silero_vad::SileroRuntime;
using engine::models::silero_vad::SileroSpeechTimestamp;
using engine::models::silero_vad::SileroVADConfig;
using Segments = std::vector<SileroSpeechTimestamp>;

// Runs of equal probabilities, one window (512 samples) per value.
std::vector<float> windows(std::initializer_list<std::pair<float, int>> runs) {
    // Runs are joined in the order given, so a value's index times 512 is its window's first
    // sample: {{0.9f, 20}, {0.1f, 20}} gives 40 values, with silence starting at 20 x 512 = 10240.
    std::vector<float> out;
    for (const auto& [value, count] : runs) out.insert(out.end(), static_cast<std::size_t>(count), value);
    return out;
}

// GoogleTest builds a new fixture for each test, so stream state left in runtime_ can't reach the
// next one. Only the weights file is shared.
class SileroSegmentsTest : public ::testing::Test {
protected:
    // Runs once, before the first fixture is built, because runtime_'s initialiser already needs
    // the file.
    static void SetUpTestSuite() {
        weights_path_ = silero_test::fresh_directory("segments") / "silero_vad_16k.safetensors";
        silero_test::write_generated_weights(weights_path_);
    }

    // Must stay declared before runtime_: members are initialised in declaration order, and
    // runtime_ is constructed from this object.
    engine::core::ExecutionContext context_ = silero_test::cpu_context();
    SileroRuntime runtime_{load_silero_weights_cached(weights_path_), context_, engine::assets::TensorStorageType::f32};

    static inline std::filesystem::path weights_path_;
};

TEST_F(SileroSegmentsTest, DefaultLimitsAtSixteenKilohertz) {
    const auto limits = silero_sample_limits(SileroVADConfig{}, 16000);
    // At 16 samples per millisecond, 480 is 30 ms, 4000 is 250 ms, 1600 is 100 ms and 1568 is 98
    // ms.
    EXPECT_EQ(limits.pad, 480);
    EXPECT_EQ(limits.min_speech, 4000);
    EXPECT_EQ(limits.min_silence, 1600);
    EXPECT_EQ(limits.min_silence_at_max, 1568);
    EXPECT_EQ(limits.neg_threshold, 0.5f - 0.15f);
    // Floats near 1.6e13 are 1048576 apart, and the nearest one is 15999999934464. Taking off 2 x
    // 480 of padding and one 512-sample window leaves the expected value, so computing the product
    // in double would change it.
    EXPECT_EQ(limits.max_speech, 15'999'999'932'992);  // the float product 1e9 x 16000, less 960 and 512
}

TEST_F(SileroSegmentsTest, LargeOptionValuesDoNotWrap) {
    SileroVADConfig config;
    config.speech_pad_ms = std::numeric_limits<std::int32_t>::max();
    config.min_speech_duration_ms = std::numeric_limits<std::int32_t>::max();
    config.max_speech_duration_s = 1e30f;
    const auto limits = silero_sample_limits(config, 16000);
    EXPECT_EQ(limits.pad, 34'359'738'352);
    EXPECT_EQ(limits.min_speech, 34'359'738'352);
    // 1e30 x 16000 doesn't fit in 64 bits, so the product is capped at the largest value first,
    // and the padding and the window are taken off afterwards.
    EXPECT_EQ(limits.max_speech, std::numeric_limits<std::int64_t>::max() - 2 * limits.pad - 512);

    // A huge pad still stays inside the signal; no segment is long enough to be kept.
    const auto probabilities = windows({{0.9f, 20}, {0.1f, 20}});
    EXPECT_TRUE(runtime_.decode_speech_timestamps(probabilities, 20480, 16000, config).empty());
    config.min_speech_duration_ms = 250;
    // With the minimum back at 4000 the 10240-sample run is kept, and its padded ends are cut to 0
    // and to the length of 20480.
    EXPECT_EQ(runtime_.decode_speech_timestamps(probabilities, 20480, 16000, config), (Segments{{0, 20480}}));
}

TEST_F(SileroSegmentsTest, OfflineDecodingCases) {
    struct Case {
        const char* name;
        std::vector<float> probabilities;
        std::int64_t length;
        std::function<void(SileroVADConfig&)> configure;
        Segments expected;
    };
    const auto defaults = [](SileroVADConfig&) {};
    // A start is the first speech window less 480 and an end is the first silent window plus 480,
    // both held inside the signal: 20 x 512 + 480 = 10720, and 10 x 512 - 480 = 4640. Where the
    // gap is shorter than 960, each side takes half: speech stops at 5120 and resumes at 5632, so
    // both meet at 5376. A value of 0.3 lies under 0.5 - 0.15 = 0.35 and ends speech, but between
    // 0.2 and 0.5 it leaves the state as it was.
    const std::vector<Case> cases = {
        {"speech then silence", windows({{0.9f, 20}, {0.1f, 20}}), 20480, defaults, {{0, 10720}}},
        {"five speech windows are too short", windows({{0.9f, 5}, {0.1f, 35}}), 20480, defaults, {}},
        {"speech lasting to the end", windows({{0.1f, 10}, {0.9f, 30}}), 20480, defaults, {{4640, 20480}}},
        {"no windows", {}, 0, defaults, {}},
        {"close neighbours share the gap", windows({{0.9f, 10}, {0.1f, 1}, {0.9f, 10}, {0.1f, 9}}), 15360,
         [](SileroVADConfig& c) { c.min_silence_duration_ms = 0; }, {{0, 5376}, {5376, 11232}}},
        {"0.3 is silence below the default negative threshold",
         windows({{0.9f, 10}, {0.3f, 10}, {0.9f, 10}, {0.1f, 10}}), 20480, defaults, {{0, 5600}, {9760, 15840}}},
        {"0.3 is neither with neg_threshold 0.2", windows({{0.9f, 10}, {0.3f, 10}, {0.9f, 10}, {0.1f, 10}}), 20480,
         [](SileroVADConfig& c) { c.neg_threshold = 0.2f; }, {{0, 15840}}},
        {"split at the longest pause", windows({{0.9f, 30}, {0.1f, 4}, {0.9f, 40}, {0.1f, 10}}), 43008,
         [](SileroVADConfig& c) { c.max_speech_duration_s = 2.0f; }, {{0, 15840}, {16928, 38368}}},
        {"split at the current window", windows({{0.9f, 30}, {0.1f, 4}, {0.9f, 40}, {0.1f, 10}}), 43008,
         [](SileroVADConfig& c) {
             // 2 s gives 32000 - 960 - 512 = 30528 samples. In the previous case the split goes
             // back to the pause from 15360 to 17408, whose 2048 samples exceed 1568, so the
             // padded ends are 15840 and 16928.
             c.max_speech_duration_s = 2.0f;
             // Now the recorded pause is ignored. Window 60, at 30720, is the first past 30528 and
             // closes the segment; speech opens again at window 61, at 31232. The gap of 512 is
             // halved, so both ends land on 30976. The last case reaches the same cut because it
             // has no pause to use.
             c.use_max_poss_sil_at_max_speech = false;
         },
         {{0, 30976}, {30976, 38368}}},
        {"split without a recorded pause", windows({{0.9f, 80}, {0.1f, 10}}), 46080,
         [](SileroVADConfig& c) { c.max_speech_duration_s = 2.0f; }, {{0, 30976}, {30976, 41440}}},
    };
    for (const Case& c : cases) {
        SileroVADConfig config;
        c.configure(config);
        EXPECT_EQ(runtime_.decode_speech_timestamps(c.probabilities, c.length, 16000, config), c.expected) << c.name;
    }
}

TEST_F(SileroSegmentsTest, StreamingStartAndEndEvents) {
    const SileroVADConfig config;
    std::vector<engine::runtime::VoiceActivityEvent> events;
    // 18432 is the first chunk whose distance from the first silent one, 2048, reaches the 1600
    // minimum, so a shorter loop would give no end event.
    for (std::int64_t start = 0; start <= 18432; start += 512) {
        const float x = start >= 3072 && start < 16384 ? 0.8f : 0.1f;
        const auto event = runtime_.build_stream_event(x, config, start);
        for (const auto& e : event.voice_activity) events.push_back(e);
        EXPECT_FALSE(event.final);
        // These chunks are silent, but at most 17920 - 16384 = 1536 samples past the end of
        // speech, so the segment stays open.
        if (start >= 16896 && start <= 17920) {
            EXPECT_TRUE(event.voice_activity.empty()) << start;
        }
    }
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, 0);
    // 3072 - 480: the start is reported with its padding already applied.
    EXPECT_EQ(events[0].position, 2592);
    EXPECT_FLOAT_EQ(events[0].probability, 0.8f);
    EXPECT_FALSE(events[0].segment);
    EXPECT_EQ(events[1].kind, 1);
    // Counted from the first silent chunk, not from the one that closed the segment: 16384 + 480.
    EXPECT_EQ(events[1].position, 16864);
    EXPECT_FLOAT_EQ(events[1].probability, 0.1f);
    ASSERT_TRUE(events[1].segment);
    EXPECT_EQ(events[1].segment->start, 2592);
    EXPECT_EQ(events[1].segment->end, 16864);
    EXPECT_FLOAT_EQ(events[1].segment->confidence, 0.1f);  // the closing chunk's probability

    const auto first = runtime_.finalize_stream(config);
    ASSERT_EQ(first.segments.size(), 1u);
    EXPECT_EQ(first.segments[0].start, 2592);
    EXPECT_EQ(first.segments[0].end, 16864);
    EXPECT_FLOAT_EQ(first.segments[0].confidence, 0.5f);  // finishing reports the threshold
    // Finalising doesn't consume the stored segments, so a repeated call gives the same result.
    const auto second = runtime_.finalize_stream(config);
    ASSERT_EQ(second.segments.size(), 1u);
    EXPECT_EQ(second.segments[0].end, first.segments[0].end);
}

TEST_F(SileroSegmentsTest, NoMinimumSilenceEndsSpeechAtTheFirstSilentChunk) {
    SileroVADConfig config;
    config.min_silence_duration_ms = 0;
    config.speech_pad_ms = 0;
    runtime_.build_stream_event(0.9f, config, 0);
    // With a minimum of 0 the distance from the silent chunk to itself is already enough, and with
    // no padding the end is that chunk's start.
    const auto event = runtime_.build_stream_event(0.1f, config, 512);
    ASSERT_EQ(event.voice_activity.size(), 1u);
    EXPECT_EQ(event.voice_activity[0].position, 512);
    EXPECT_EQ(event.voice_activity[0].segment->end, 512);
}

// With threshold 0 every chunk is speech, whatever the generated network says.
TEST_F(SileroSegmentsTest, FinishingAddsAnOpenSegmentOnlyWhenLongEnough) {
    SileroVADConfig config;
    config.threshold = 0.0f;
    const std::vector<float> zeros(512, 0.0f);
    for (const auto& [chunks, expected_segments] : std::vector<std::pair<int, std::size_t>>{{7, 0}, {8, 1}}) {
        // Both rounds start at sample 0, so the stream position and any segment left by the round
        // before must be cleared first.
        runtime_.reset(1);
        for (int k = 0; k < chunks; ++k) runtime_.process_chunk({16000, 1, k * 512, zeros}, config);
        const auto result = runtime_.finalize_stream(config);
        ASSERT_EQ(result.segments.size(), expected_segments) << chunks;  // 4096 > 4000, 3584 is not
        if (expected_segments == 1) {
            EXPECT_EQ(result.segments[0].start, 0);
            // The end stays at the 4096 samples received; padding doesn't carry it past them.
            EXPECT_EQ(result.segments[0].end, 4096);
        }
    }
}

TEST_F(SileroSegmentsTest, StreamedChunksAreCheckedAndMustBeContiguous) {
    const SileroVADConfig config;
    const std::vector<float> chunk(512, 0.0f);
    struct Case {
        engine::runtime::AudioChunk chunk;
        const char* message;
    };
    // Each chunk is valid but for one property, so the message shows which check fired. The stereo
    // one holds 1024 values, that is 512 per channel, and the contiguity one skips from 1536 to
    // 2048.
    const std::vector<Case> cases = {
        {{16000, 2, 1536, std::vector<float>(1024)}, "Silero VAD streaming currently requires mono audio"},
        {{0, 1, 1536, chunk}, "Silero VAD streaming requires a positive sample rate"},
        {{16000, 1, 1536, std::vector<float>(511)}, "Silero VAD streaming chunk must contain exactly 512 samples"},
        {{16000, 1, 2048, chunk}, "Silero VAD streaming chunks must be contiguous"},
        {{8000, 1, 1536, chunk}, "Silero VAD 16k model only supports sample_rate=16000"},
    };
    runtime_.process_chunk({16000, 1, 1024, chunk}, config);  // a stream may begin anywhere
    for (const Case& c : cases) {
        EXPECT_EQ(silero_test::error_of([&] { runtime_.process_chunk(c.chunk, config); }), c.message);
        // A refused chunk must not move the stream, or the valid chunk at 1536 sent after the loop
        // would no longer fit.
        EXPECT_EQ(runtime_.next_expected_sample(), 1536);
    }
    EXPECT_NO_THROW(runtime_.process_chunk({16000, 1, 1536, chunk}, config));
    EXPECT_EQ(runtime_.next_expected_sample(), 2048);
}

TEST_F(SileroSegmentsTest, OfflineAudioChecksAndMixdown) {
    SileroVADConfig config;
    config.threshold = 0.0f;  // every window is speech: one segment over the whole signal
    // 6000 isn't a multiple of 512: 11 windows cover 5632 samples and a twelfth holds the last
    // 368, so the expected end is 6000 and not 6144.
    const std::vector<float> mono(6000, 0.25f);
    std::vector<float> stereo;
    // Averaging the pair 0.75 and -0.25 gives back 0.25 exactly.
    for (const float v : mono) stereo.insert(stereo.end(), {v + 0.5f, v - 0.5f});
    const auto from_mono = runtime_.run_offline({16000, 1, mono}, config);
    const auto from_stereo = runtime_.run_offline({16000, 2, stereo}, config);
    ASSERT_EQ(from_mono.segments.size(), 1u);
    EXPECT_EQ(from_mono.segments[0].start, 0);
    EXPECT_EQ(from_mono.segments[0].end, 6000);
    EXPECT_FLOAT_EQ(from_mono.segments[0].confidence, 1.0f);
    ASSERT_EQ(from_stereo.segments.size(), 1u);
    // Positions count frames, not the 12000 interleaved values.
    EXPECT_EQ(from_stereo.segments[0].end, 6000);

    struct Case {
        engine::runtime::AudioBuffer audio;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{0, 1, mono}, "Silero VAD offline run requires a positive sample rate"},
        {{16000, 0, mono}, "Silero VAD offline run requires a positive channel count"},
        {{16000, 2, std::vector<float>(3)}, "interleaved audio sample count must be divisible by channel count"},
        {{44100, 1, mono}, "Silero VAD 16k model only supports sample_rate=16000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(silero_test::error_of([&] { runtime_.run_offline(c.audio, config); }), c.message);
    }
}

}  // namespace
