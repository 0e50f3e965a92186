#include "engine/models/chatterbox/tts_component.h"

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace chatterbox = engine::models::chatterbox;
using Ids = std::vector<std::int32_t>;

TEST(ChatterboxSpeechTokenFilter, KeepsSpeechBetweenTheMarkers) {
    struct Case {
        Ids generated;
        Ids expected;
    };
    const Case cases[] = {
        {{6561, 10, 20, 6562, 30}, {10, 20}},
        {{10, 6561, 5}, {5}},                    // everything before the start marker goes
        {{10, 20}, {10, 20}},                    // no markers: all of it
        {{7000, 3}, {3}},                        // ids past the vocabulary go
        {{-1, 4, 6560, 6563, 6562}, {4, 6560}},  // negative ids go too; stop without a start
        {{6562, 6561, 8}, {8}},                  // a stop before the start does not count
        {{6561, 6561, 9, 6562}, {9}},            // a second start is filtered like any other id
        {{}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(chatterbox::filter_chatterbox_speech_tokens(c.generated), c.expected)
            << ::testing::PrintToString(c.generated);
    }
}

std::vector<float> ones(std::size_t count) { return std::vector<float>(count, 1.0f); }

TEST(ChatterboxTrimFade, SilencesThenFadesIn) {
    std::vector<float> short_wave = ones(300);
    chatterbox::apply_s3_trim_fade(short_wave, 24000);
    EXPECT_EQ(short_wave, std::vector<float>(300, 0.0f));

    std::vector<float> wave = ones(700);
    chatterbox::apply_s3_trim_fade(wave, 24000);
    for (std::size_t i = 0; i < 480; ++i) ASSERT_EQ(wave[i], 0.0f) << i;
    EXPECT_EQ(wave[480], 0.0f);
    for (std::size_t i = 481; i < 700; ++i) {
        ASSERT_GT(wave[i], wave[i - 1]) << i;
        ASSERT_LT(wave[i], 1.0f) << i;
        const double expected = (std::cos((1.0 - static_cast<double>(i - 480) / 479.0) * std::numbers::pi) + 1.0) / 2.0;
        ASSERT_EQ(wave[i], static_cast<float>(expected)) << i;
    }

    std::vector<float> full = ones(1000);
    chatterbox::apply_s3_trim_fade(full, 24000);
    EXPECT_EQ(full[959], 1.0f);  // the gain reaches 1 at 2b - 1
    EXPECT_EQ(full[960], 1.0f);  // and later samples are untouched
}

TEST(ChatterboxTrimFade, RateEdges) {
    const std::vector<float> samples{0.5f, -0.5f, 0.25f, 2.0f, 3.0f};
    std::vector<float> rate49 = samples;
    chatterbox::apply_s3_trim_fade(rate49, 49);
    EXPECT_EQ(rate49, samples);

    // Rate 100: b = 2, f = 1; gains 0 at i = 2 and 1 at i = 3.
    std::vector<float> rate100 = samples;
    chatterbox::apply_s3_trim_fade(rate100, 100);
    EXPECT_EQ(rate100, (std::vector<float>{0.0f, 0.0f, 0.0f, 2.0f, 3.0f}));

    // Rate 50: b = 1, f = max(1, 2) - 1 = 1: one zero, then gain 0 at i = 1.
    std::vector<float> rate50 = samples;
    chatterbox::apply_s3_trim_fade(rate50, 50);
    EXPECT_EQ(rate50, (std::vector<float>{0.0f, 0.0f, 0.25f, 2.0f, 3.0f}));

    std::vector<float> empty;
    chatterbox::apply_s3_trim_fade(empty, 24000);
    EXPECT_TRUE(empty.empty());
}

TEST(ChatterboxMultilingualCap, KeepsOneTokenLessThanGenerated) {
    struct Case {
        std::size_t tokens;
        std::size_t samples;
        std::size_t expected;
    };
    const Case cases[] = {
        {50, 49000, 47040},  // (50 - 1) x 960
        {50, 47040, 47040},  // exactly at the limit
        {50, 1000, 1000},    // shorter stays
        {1, 5000, 960},      // fewer than 2 tokens count as 2
        {0, 5000, 960},
    };
    for (const Case& c : cases) {
        chatterbox::ChatterboxVoiceCloneOutputs out;
        out.s3_tokens.assign(c.tokens, 7);
        out.waveform.assign(c.samples, 0.5f);
        out.num_samples = static_cast<std::int64_t>(c.samples);
        chatterbox::apply_chatterbox_multilingual_length_cap(out);
        EXPECT_EQ(out.waveform.size(), c.expected) << c.tokens << " tokens, " << c.samples << " samples";
        EXPECT_EQ(out.num_samples, static_cast<std::int64_t>(c.expected));
    }
}

}  // namespace
