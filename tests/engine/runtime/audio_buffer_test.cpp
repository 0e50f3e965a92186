/*
 * Checks the audio buffer helpers: appending, counting frames and limiting the length of a
 * reference clip. Samples are interleaved, so a frame is one sample from each channel, and both
 * the count and the limit rest on that. Failures are compared by message through error_of.
 */
#include "engine/runtime/audio_buffer.h"

#include "tests/engine/io/error_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/options/invalid_request_error.h"

namespace {

namespace rt = engine::runtime;
using io_test::error_of;

rt::AudioBuffer buffer(int rate, int channels, std::vector<float> samples) {
    return rt::AudioBuffer{rate, channels, std::move(samples)};
}

TEST(AudioBuffer, AppendAdoptsTheFirstFormatAndKeepsIt) {
    // Starts without a format, so the first append sets the rate and channels that later ones must
    // match.
    rt::AudioBuffer target;
    rt::append_audio_buffer(target, buffer(24000, 2, {1, 2, 3, 4}));
    // An empty source is accepted as long as its format is valid and matches.
    rt::append_audio_buffer(target, buffer(24000, 2, {}));
    rt::append_audio_buffer(target, buffer(24000, 2, {5, 6}));
    EXPECT_EQ(target.sample_rate, 24000);
    EXPECT_EQ(target.channels, 2);
    EXPECT_EQ(target.samples, (std::vector<float>{1, 2, 3, 4, 5, 6}));
    // Six samples over two channels make three frames.
    EXPECT_EQ(target.frame_count(), 3U);

    // A refused append must leave the target untouched. The rows share one target, so a partial
    // change would also reach the rows after it.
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
    // A rate of 0 differs from 24000 as well, yet the invalid-format message is expected, so
    // validity is checked before the match. The empty {0, 2} source shows that having no samples
    // is no excuse.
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
    // Zero channels are counted as one, which avoids a division by zero.
    EXPECT_EQ(buffer(16000, 0, {1, 2, 3}).frame_count(), 3U);
    EXPECT_EQ(buffer(16000, 1, {1, 2, 3}).frame_count(), 3U);
    EXPECT_EQ(buffer(16000, 3, {1, 2, 3, 4, 5, 6}).frame_count(), 2U);
}

// Counted in frames against whole seconds at the buffer's own rate, and refused as a request
// error naming what was too long.
TEST(AudioBuffer, ReferenceDurationIsBoundedInFrames) {
    // `samples` counts values over all channels. At 8000 Hz the limit is 2·8000 = 16000 frames, so
    // stereo may hold 32000 samples, and 32002 make 16001 frames, one too many. With a rate of 0
    // the limit would be 0 frames, so that row shows the check is skipped.
    const struct {
        const char* name;
        int rate;
        int channels;
        std::size_t samples;
        std::string error;
    } cases[] = {
        {"exactly 2 s of mono", 8000, 1, 16000, "<no error>"},
        {"one frame past 2 s of mono", 8000, 1, 16001, "voice is longer than 2 seconds, the most this model uses"},
        {"2 s of stereo holds twice the samples", 8000, 2, 32000, "<no error>"},
        {"one stereo frame past 2 s", 8000, 2, 32002, "voice is longer than 2 seconds, the most this model uses"},
        {"a rate of 0 is left to the family", 0, 1, 1000000, "<no error>"},
    };
    for (const auto& c : cases) {
        const rt::AudioBuffer audio = buffer(c.rate, c.channels, std::vector<float>(c.samples));
        EXPECT_EQ(error_of([&] { rt::require_reference_duration(audio, 2, "voice"); }), c.error) << c.name;
    }
    // error_of compares text alone, so the exception type is checked separately.
    EXPECT_THROW(rt::require_reference_duration(buffer(8000, 1, std::vector<float>(16001)), 2, "voice"),
                 engine::runtime::InvalidRequestError);
}

}  // namespace
