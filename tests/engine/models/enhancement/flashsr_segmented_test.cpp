// The segmented path of inputs longer than 8 s: 4 s segments every 3 s, cross-faded. Minutes
// of network time on the graph realisation, hence a test of its own; the cases share the host
// realisation's answer for the same input.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/models/enhancement/flashsr_dsp.h"
#include "engine/models/enhancement/flashsr_model.h"
#include "tests/engine/models/enhancement/flashsr_test_support.h"

namespace {

using namespace engine::audio;
using namespace flashsr_test;

// The input one sample past the whole-signal limit, and the host realisation's answer for it:
// three segments of the network, run once for the cases that read it.
class FlashSrSegmentedTest : public FlashSrTest {
protected:
    static constexpr std::int64_t kPastTheLimit = kFlashSrWholeSamples + 1;

    static const MonoAudio& host_past_the_limit() {
        static const MonoAudio output = run_realisation(load(2), input_samples(kPastTheLimit), true);
        return output;
    }
};

// Three segments of 64000 samples on both realisations.
TEST_F(FlashSrSegmentedTest, RealisationsAgreeOnTheSegmentedPath) {
    const MonoAudio graph = run_realisation(load(2), input_samples(kPastTheLimit), false);
    expect_outputs_agree(host_past_the_limit(), graph, kPastTheLimit);
}

// Three cross-faded 4 s segments. Where only one segment covers an output sample, it is that
// segment's output.
TEST_F(FlashSrSegmentedTest, LongInputsAreCrossFadedSegments) {
    const FlashSrModel model = load();
    const std::vector<float> x = input_samples(kPastTheLimit);
    const MonoAudio& out = host_past_the_limit();
    ASSERT_EQ(out.samples.size(), static_cast<std::size_t>(3 * kPastTheLimit));
    EXPECT_NEAR(peak(out.samples), 0.999f, 1e-6f);

    const FlashSrDsp dsp(FlashSrDsp::make_weights(*model.weights()));
    const std::vector<float> first = dsp.run(std::vector<float>(x.begin(), x.begin() + kFlashSrSegmentSamples));
    // The first 144000 outputs come from the first segment alone; compare up to the common scale.
    const float scale = out.samples[1000] / first[1000];
    for (const std::int64_t i : {0, 1000, 99999, 143999}) {
        EXPECT_NEAR(out.samples[i], first[i] * scale, 1e-5f) << i;
    }
}

// 200000 samples: padded with zeros to 208000, segments start at 0, 48000, 96000 and 144000, and
// every output is their cross-fade, of which the first 600000 are kept.
TEST_F(FlashSrSegmentedTest, FourSegmentsAreCrossFadedEvery48000Samples) {
    const ScopedDspSwitch host_realisation(std::nullopt);
    const FlashSrModel model = load();
    const std::int64_t n = 200000;
    std::vector<float> x = input_samples(n);
    const MonoAudio out = model.super_resolve_mono_16k(x);
    ASSERT_EQ(out.samples.size(), 600000u);
    EXPECT_NEAR(peak(out.samples), 0.999f, 1e-6f);

    x.resize(208000, 0.0f);
    const FlashSrDsp dsp(FlashSrDsp::make_weights(*model.weights()));
    std::vector<double> sum(3 * x.size(), 0.0);
    std::vector<double> weight(sum.size(), 0.0);
    const std::int64_t starts[] = {0, 48000, 96000, 144000};
    FlashSrDspBuffers buffers;
    for (const std::int64_t start : starts) {
        const std::vector<float> y =
            dsp.run(std::vector<float>(x.begin() + start, x.begin() + start + kFlashSrSegmentSamples), buffers);
        for (std::int64_t i = 0; i < static_cast<std::int64_t>(y.size()); ++i) {
            const double w = flashsr_segment_weight(i, start == starts[0], start == starts[3]);
            sum[3 * start + i] += w * y[i];
            weight[3 * start + i] += w;
        }
    }
    std::vector<float> expected(out.samples.size());
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<float>(sum[i] / weight[i]);
    const float scale = 0.999f / peak(expected);
    for (float& v : expected) v *= scale;
    EXPECT_LT(max_difference(out.samples, expected), 1e-5f);
}

}  // namespace
