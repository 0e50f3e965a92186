// The signal path with chosen network outputs fed through its seam: band widths, window,
// reconstruction, the deep filter's taps, and the segmentation of long inputs.
#include "engine/models/enhancement/deepfilternet2/deepfilternet2_signal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "tests/support/model_writers/seeded_values.h"

namespace {

using namespace engine::audio;

// The sine has a period of about 483 samples, which is bin 2 of a 960-point transform (0.013 · 960
// / 2π ≈ 1.99). It therefore lies below bin 96, where the deep filter acts.
std::vector<float> test_signal(std::size_t count, std::uint64_t seed) {
    std::vector<float> samples = model_writers::SeededValues(seed).uniform(static_cast<std::int64_t>(count), 0.2f);
    for (std::size_t i = 0; i < count; ++i) samples[i] += 0.4f * std::sin(0.013f * static_cast<float>(i));
    return samples;
}

// Network outputs of constant mask and alpha; coefficient 1 + 0i on tap `unit_tap` (none when negative).
DeepFilterNet2Network constant_network(float mask, float alpha, int unit_tap) {
    // Captures by value, because the returned function outlives this call and its arguments.
    return [=](const DeepFilterNet2Features& features) {
        const std::int64_t t = features.frames;
        DeepFilterNet2GraphOutput out;
        out.erb_mask = {{1, 1, t, 32}, std::vector<float>(static_cast<std::size_t>(t * 32), mask)};
        // Each of the 96 bins holds 10 values, five taps of a real and an imaginary part, so a
        // frame takes 960.
        out.df_coefs = {{1, t, 96, 10}, std::vector<float>(static_cast<std::size_t>(t * 960), 0.0f)};
        if (unit_tap >= 0) {
            // Sets the real part only: tap 4 writes offset 8 of each bin and leaves offset 9 at
            // zero. `unit_tap` must stay below 5, since 5 would land in the next bin and, for the
            // last one, past the end.
            for (std::int64_t i = 0; i < t * 96; ++i) out.df_coefs.data[static_cast<std::size_t>(i * 10 + 2 * unit_tap)] = 1.0f;
        }
        out.lsnr = {{1, t, 1}, std::vector<float>(static_cast<std::size_t>(t), 0.0f)};
        out.df_alpha = {{1, t, 1}, std::vector<float>(static_cast<std::size_t>(t), alpha)};
        return out;
    };
}

float max_abs_difference(const std::vector<float>& a, const std::vector<float>& b) {
    // Vectors of different length give infinity, so an upper bound on the result checks the length
    // as well.
    float worst = a.size() == b.size() ? 0.0f : INFINITY;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

TEST(DeepFilterNet2SignalTest, ErbWidthsAndWindow) {
    const std::vector<std::int64_t> expected = {2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  5,  5,  7,
                                                7,  8,  10, 12, 13, 15, 18, 20, 24, 28, 31, 37, 42, 50, 56, 67};
    EXPECT_EQ(deepfilternet2_erb_widths(), expected);
    // Checks the table above itself: the bands must cover all 960 / 2 + 1 = 481 bins of the
    // spectrum.
    EXPECT_EQ(std::accumulate(expected.begin(), expected.end(), std::int64_t{0}), 481);
    const std::vector<float> window = deepfilternet2_window();
    ASSERT_EQ(window.size(), 960u);
    // Samples half a window apart have squares that add to one. A window applied both before and
    // after the transform, at a hop of 480, then overlap-adds back to the input without a gain
    // ripple.
    for (std::size_t i = 0; i < 480; ++i) EXPECT_NEAR(window[i] * window[i] + window[i + 480] * window[i + 480], 1.0f, 1e-6f);
}

TEST(DeepFilterNet2SignalTest, FeaturesOfSilenceFollowTheNormalisation) {
    const DeepFilterNet2Features features = deepfilternet2_features(std::vector<float>(960, 0.0f));
    // 960 samples are two hops of 480, yet four frames are expected.
    EXPECT_EQ(features.frames, 4);
    // x = -100 dB in every band; s[0] moves from -60 towards it.
    const float s0 = std::fma(-100.0f, 1.0f - 0.99f, -60.0f * 0.99f);
    // By hand: s0 = -1 - 59.4 = -60.4, so the feature is -39.6 / 40 = -0.99.
    EXPECT_FLOAT_EQ(features.feat_erb.data[0], (-100.0f - s0) / 40.0f);
    const float s31 = std::fma(-100.0f, 1.0f - 0.99f, -90.0f * 0.99f);
    // The last band starts from -90 instead: s31 = -1 - 89.1 = -90.1, which gives -9.9 / 40 =
    // -0.2475.
    EXPECT_FLOAT_EQ(features.feat_erb.data[31], (-100.0f - s31) / 40.0f);
    // A NaN from normalising by a zero magnitude would fail here too, as it compares unequal to
    // zero.
    EXPECT_TRUE(std::all_of(features.feat_spec.data.begin(), features.feat_spec.data.end(), [](float v) { return v == 0.0f; }));
}

TEST(DeepFilterNet2SignalTest, UnitMaskAndNoFilterReproduceTheInput) {
    // Two lengths shorter than one hop, one of exactly ten hops, and one that ends 345 samples
    // into a hop.
    for (const std::size_t length : {1u, 479u, 4800u, 12345u}) {
        const std::vector<float> input = test_signal(length, length);
        const MonoAudio out = deepfilternet2_enhance(input, constant_network(1.0f, 0.0f, -1));
        EXPECT_EQ(out.sample_rate, 48000);
        EXPECT_LT(max_abs_difference(out.samples, input), 1e-5f) << length;
    }
}

TEST(DeepFilterNet2SignalTest, DeepFilterTapsReachBackFourFrames) {
    const std::vector<float> input = test_signal(9600, 5);
    // Tap 4 is the current frame: a full-strength unit filter changes nothing.
    EXPECT_LT(max_abs_difference(deepfilternet2_enhance(input, constant_network(1.0f, 1.0f, 4)).samples, input), 1e-5f);
    // Tap 0 is four frames back: bins below 96 arrive 4 hops late, the rest on time; frame 0..3
    // of the low band are then zero, so the result differs from the input.
    const MonoAudio delayed = deepfilternet2_enhance(input, constant_network(1.0f, 1.0f, 0));
    // The sine of `test_signal` is in the delayed band, so its absence at the start alone far
    // exceeds this bound.
    EXPECT_GT(max_abs_difference(delayed.samples, input), 1e-2f);
    // Half the filtered and half the plain spectrum is the mean of both outputs.
    const MonoAudio half = deepfilternet2_enhance(input, constant_network(1.0f, 0.5f, 0));
    std::vector<float> mean(input.size());
    // `input` stands in for the plain output, which a unit mask reproduces. The mean holds in the
    // time domain because synthesis is linear.
    for (std::size_t i = 0; i < input.size(); ++i) mean[i] = 0.5f * (delayed.samples[i] + input[i]);
    EXPECT_LT(max_abs_difference(half.samples, mean), 1e-5f);
    // A zero mask silences everything.
    const MonoAudio silent = deepfilternet2_enhance(input, constant_network(0.0f, 0.0f, -1));
    EXPECT_TRUE(std::all_of(silent.samples.begin(), silent.samples.end(), [](float v) { return v == 0.0f; }));
}

TEST(DeepFilterNet2SignalTest, MisshapenNetworkOutputsAreRefused) {
    // Starts from a valid output and spoils one thing per case: 0 changes a shape but keeps its
    // data, 1 and 2 keep the shape but shorten the data. Shape and element count both have to be
    // checked.
    const auto broken = [](int which) {
        return [which](const DeepFilterNet2Features& features) {
            DeepFilterNet2GraphOutput out = constant_network(1.0f, 0.0f, -1)(features);
            if (which == 0) out.df_alpha.shape = {1, features.frames + 1, 1};
            if (which == 1) out.erb_mask.data.pop_back();
            if (which == 2) out.df_coefs.data.resize(5);
            return out;
        };
    };
    const std::vector<float> input(960, 0.1f);
    EXPECT_THROW(deepfilternet2_enhance(input, broken(0)), std::runtime_error);
    EXPECT_THROW(deepfilternet2_enhance(input, broken(1)), std::runtime_error);
    EXPECT_THROW(deepfilternet2_enhance(input, broken(2)), std::runtime_error);
    // Runs the first case again for its message; that it throws at all is settled above.
    try {
        deepfilternet2_enhance(input, broken(0));
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "DeepFilterNet2 df alpha shape mismatch");
    }
}

TEST(DeepFilterNet2SignalTest, SegmentsCoverThePaddedInputAndCrossFade) {
    struct Case {
        std::size_t length;
        std::vector<std::size_t> starts;
    };
    // Segments are 48000 long and start every 36000. For 96001 samples two segments reach only
    // 84000, so a third runs to 120000 over 23999 zeros of padding.
    const std::vector<Case> cases = {
        {96001, {0, 36000, 72000}},
        {120000, {0, 36000, 72000}},  // 48000 + 2 · 36000 needs no padding
        {123456, {0, 36000, 72000, 108000}},
    };
    for (const Case& c : cases) {
        const std::vector<float> input = test_signal(c.length, 11);
        std::vector<float> padded = input;
        padded.resize(c.starts.back() + 48000, 0.0f);
        std::vector<std::size_t> starts;
        // An identity pass records where each segment came from.
        const MonoAudio out = deepfilternet2_segmented(input, [&](const std::vector<float>& segment) {
            // The noise in the signal makes a segment's exact match unique. A segment that is not
            // found yields `padded.size()`, which equals none of the expected starts.
            const auto found = std::search(padded.begin(), padded.end(), segment.begin(), segment.end());
            starts.push_back(static_cast<std::size_t>(found - padded.begin()));
            return MonoAudio{48000, segment};
        });
        EXPECT_EQ(starts, c.starts) << c.length;
        ASSERT_EQ(out.samples.size(), c.length);
        // With an identity pass the cross-fade weights must cancel out, in the overlaps as well as
        // outside them.
        EXPECT_LT(max_abs_difference(out.samples, input), 1e-6f) << c.length;
    }
    // Arguments are segment index, segment count and position. Position 36000 of segment 0 is
    // position 0 of segment 1, and the two weights, 12000/12001 and 1/12001, add to one.
    EXPECT_FLOAT_EQ(deepfilternet2_segment_weight(0, 3, 36000), 12000.0f / 12001.0f);
    EXPECT_FLOAT_EQ(deepfilternet2_segment_weight(1, 3, 0), 1.0f / 12001.0f);
    // The last position before the overlap and, next, the first one after a fade-in both have full
    // weight.
    EXPECT_FLOAT_EQ(deepfilternet2_segment_weight(0, 3, 35999), 1.0f);
    EXPECT_FLOAT_EQ(deepfilternet2_segment_weight(1, 3, 12000), 1.0f);
    // The last segment has no successor and keeps full weight to its end, while a middle one falls
    // to 1/12001, not to zero.
    EXPECT_FLOAT_EQ(deepfilternet2_segment_weight(2, 3, 47999), 1.0f);
    EXPECT_FLOAT_EQ(deepfilternet2_segment_weight(1, 3, 47999), 1.0f / 12001.0f);
}

TEST(DeepFilterNet2SignalTest, SegmentedGuardsReportBrokenPasses) {
    const std::vector<float> input(96001, 0.0f);
    // The pass answers a 48000-sample segment with a single sample, which must raise an error
    // instead of entering the cross-fade.
    EXPECT_THROW(deepfilternet2_segmented(input, [](const std::vector<float>&) { return MonoAudio{48000, {0.0f}}; }),
                 std::runtime_error);
}

}  // namespace
