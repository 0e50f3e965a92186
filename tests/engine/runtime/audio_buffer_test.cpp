#include "engine/runtime/audio_buffer.h"

#include "tests/engine/io/error_message.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

namespace rt = engine::runtime;
using io_test::error_of;

rt::AudioBuffer buffer(int rate, int channels, std::vector<float> samples) {
    return rt::AudioBuffer{rate, channels, std::move(samples)};
}

TEST(AudioBuffer, AppendAdoptsTheFirstFormatAndKeepsIt) {
    rt::AudioBuffer target;
    rt::append_audio_buffer(target, buffer(24000, 2, {1, 2, 3, 4}));
    rt::append_audio_buffer(target, buffer(24000, 2, {}));
    rt::append_audio_buffer(target, buffer(24000, 2, {5, 6}));
    EXPECT_EQ(target.sample_rate, 24000);
    EXPECT_EQ(target.channels, 2);
    EXPECT_EQ(target.samples, (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(target.frame_count(), 3U);

    const rt::AudioBuffer before = target;
    struct Case {
        rt::AudioBuffer source;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {buffer(16000, 2, {7}), "audio append requires matching audio format"},
        {buffer(24000, 1, {7}), "audio append requires matching audio format"},
        {buffer(0, 2, {}), "audio append requires valid source format"},
        {buffer(24000, 0, {7}), "audio append requires valid source format"},
        {buffer(-1, 2, {7}), "audio append requires valid source format"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of([&] { rt::append_audio_buffer(target, c.source); }), c.expected)
            << c.source.sample_rate << "/" << c.source.channels;
        EXPECT_EQ(target.samples, before.samples);
        EXPECT_EQ(target.sample_rate, before.sample_rate);
        EXPECT_EQ(target.channels, before.channels);
    }
    // A source without a format is refused even by an empty target.
    rt::AudioBuffer empty;
    EXPECT_EQ(error_of([&] { rt::append_audio_buffer(empty, rt::AudioBuffer{}); }),
              "audio append requires valid source format");
    EXPECT_EQ(empty.sample_rate, 0);
}

TEST(AudioBuffer, FrameCountTakesFewerThanTwoChannelsAsOne) {
    EXPECT_EQ(buffer(16000, 0, {1, 2, 3}).frame_count(), 3U);
    EXPECT_EQ(buffer(16000, 1, {1, 2, 3}).frame_count(), 3U);
    EXPECT_EQ(buffer(16000, 3, {1, 2, 3, 4, 5, 6}).frame_count(), 2U);
}

}  // namespace
