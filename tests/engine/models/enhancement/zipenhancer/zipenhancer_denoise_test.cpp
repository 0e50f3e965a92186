// Whole passes of the seeded network through ZipEnhancerModel::denoise_mono_16k: result
// lengths, level restoration, the cached graph, silent windows of a long input, direct inputs
// (one of no whole number of hops, the longest). Slow: each pass runs the full network on
// 321 or 961 frames, so the windowed cases share their passes (the routing itself is shown on a
// stand-in pass in the pipeline test).
#include "engine/models/enhancement/zipenhancer/zipenhancer_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/models/enhancement/zipenhancer/zipenhancer_forward_graph.h"
#include "tests/engine/models/enhancement/zipenhancer/zipenhancer_test_support.h"

namespace {

using namespace engine::audio;

// Sound only where the last of the four windows ([72000, 104000)) alone reaches: the other three
// are silent and supply zeros without a pass, so each call runs the network once, on 321 frames.
// The same input eight times louder must give eight times the output through the same graph: each
// pass normalises its window's level and restores it.
TEST(ZipEnhancerDenoiseTest, WindowedPassesSkipSilenceRestoreTheLevelAndReuseTheGraph) {
    const ZipEnhancerModel& model = zipenhancer_test::seeded_model();
    std::vector<float> x(104000, 0.0f);
    const std::vector<float> sound = zipenhancer_test::seeded_input(22, 16000);
    for (std::size_t i = 0; i < sound.size(); ++i) {
        x[88000 + i] = 0.3f * sound[i] + 0.5f * std::sin(0.05f * static_cast<float>(i));
    }
    const MonoAudio first = model.denoise_mono_16k(x);
    EXPECT_EQ(first.sample_rate, 16000);
    ASSERT_EQ(first.samples.size(), 104000u);
    for (std::size_t i = 0; i < 76000; ++i) ASSERT_EQ(first.samples[i], 0.0f) << i;
    double energy = 0.0;
    for (std::size_t i = 88000; i < 104000; ++i) energy += first.samples[i] * first.samples[i];
    EXPECT_GT(energy, 0.0);
    const ZipEnhancerForwardGraph* graph = model.state->forward_graph.get();
    ASSERT_NE(graph, nullptr);
    EXPECT_EQ(graph->frames(), 321);

    std::vector<float> scaled = x;
    for (float& v : scaled) v *= 8.0f;
    const MonoAudio louder = model.denoise_mono_16k(scaled);
    EXPECT_EQ(model.state->forward_graph.get(), graph);
    ASSERT_EQ(louder.samples.size(), first.samples.size());
    double peak = 0.0;
    for (const float v : first.samples) peak = std::max(peak, static_cast<double>(std::fabs(v)));
    ASSERT_GT(peak, 0.0);
    for (std::size_t i = 0; i < first.samples.size(); ++i) {
        ASSERT_NEAR(louder.samples[i], 8.0f * first.samples[i], 1e-4 * 8.0 * peak) << i;
    }
}

// Direct inputs run in one pass and give back the samples of their whole hops: 32050 samples are
// 321 frames and 320 hops (32000 samples), and 96000, the longest direct input, 961 frames.
TEST(ZipEnhancerDenoiseTest, DirectInputsRunInOnePassUpToTheirLastWholeHop) {
    const ZipEnhancerModel& model = zipenhancer_test::seeded_model();
    const struct {
        std::uint64_t seed;
        std::int64_t samples;
        std::size_t out_samples;
        std::int64_t frames;
    } cases[] = {{21, 32050, 32000, 321}, {23, 96000, 96000, 961}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        const MonoAudio out = model.denoise_mono_16k(zipenhancer_test::seeded_input(c.seed, c.samples));
        EXPECT_EQ(out.sample_rate, 16000);
        ASSERT_EQ(out.samples.size(), c.out_samples);
        EXPECT_EQ(model.state->forward_graph->frames(), c.frames);
        double energy = 0.0;
        for (const float v : out.samples) {
            ASSERT_TRUE(std::isfinite(v));
            energy += static_cast<double>(v) * static_cast<double>(v);
        }
        EXPECT_GT(energy, 0.0);
    }
}

}  // namespace
