// The denoising pipeline: length routing and windowing over a stand-in pass that shows which
// window supplied each sample, and what a pass does with silent input. Whole passes of the
// network are in zipenhancer_denoise_test.cpp.
#include "engine/models/enhancement/zipenhancer/zipenhancer_pipeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/models/enhancement/zipenhancer/zipenhancer_forward_graph.h"
#include "tests/engine/models/enhancement/zipenhancer/zipenhancer_test_support.h"

namespace {

using namespace engine::audio;
using zipenhancer_test::error_of;

// Records what the routing hands over; answers with 100 · floor(n / 100) samples, each the
// input sample plus 1000 times the call's index (from 0).
struct RecordingPass {
    // One entry per call, in call order, so the size before a push is the index of the call being
    // made.
    std::vector<std::vector<float>> inputs;
    std::vector<ZipEnhancerSilence> modes;

    MonoAudio operator()(const std::vector<float>& samples, ZipEnhancerSilence silence) {
        // Taken before the push below, so the first call adds 0 and the third 2000. Taken after
        // it, each mark would be 1000 too high.
        const float mark = 1000.0f * static_cast<float>(inputs.size());
        inputs.push_back(samples);
        modes.push_back(silence);
        MonoAudio out{16000, {}};
        // The integer division drops the remainder: 32000 samples stay 32000, 32050 become 32000
        // and 50099 become 50000.
        for (std::size_t i = 0; i < samples.size() / 100 * 100; ++i) out.samples.push_back(samples[i] + mark);
        return out;
    }
};

// Each value lies between 0.001 and just under 1, so it can't be mistaken for zero padding, nor
// can it hide a mark of 1000 or more. The period 977 doesn't divide the window step of 24000, so a
// sample taken from the wrong window start has another value.
std::vector<float> ramp(std::int64_t n) {
    std::vector<float> x(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) x[static_cast<std::size_t>(i)] = static_cast<float>(i % 977) / 977.0f + 0.001f;
    return x;
}

// The lambda holds the pass by reference, so the records land in the caller's object, which the
// test reads afterwards.
MonoAudio route(const std::vector<float>& x, RecordingPass& pass) {
    return zipenhancer_route_by_length(
        x, [&pass](const std::vector<float>& s, ZipEnhancerSilence silence) { return pass(s, silence); });
}

TEST(ZipEnhancerPipelineTest, ShortAndDirectInputsKeepTheirRoutedLengths) {
    // Below 32000 samples the pass gets a padded block of 32000, and its answer is cut back to the
    // input's own length, even for a single sample.
    for (const std::int64_t n : {1, 99, 100, 31999}) {
        RecordingPass pass;
        const MonoAudio out = route(ramp(n), pass);
        ASSERT_EQ(pass.inputs.size(), 1u);
        EXPECT_EQ(pass.inputs[0].size(), 32000u) << n;
        EXPECT_EQ(pass.modes[0], ZipEnhancerSilence::refuse);
        EXPECT_EQ(static_cast<std::int64_t>(out.samples.size()), n);
    }
    // From 32000 to 96000 samples one pass takes the input, and its length is handed on as it is:
    // 32050 gives 32000, with nothing padded back. 96000 is the last direct length; the next test
    // starts at 96001.
    for (const auto& [n, length] : {std::pair{32050, 32000}, std::pair{96000, 96000}, std::pair{50099, 50000}}) {
        RecordingPass pass;
        EXPECT_EQ(static_cast<std::int64_t>(route(ramp(n), pass).samples.size()), length) << n;
        EXPECT_EQ(pass.inputs.size(), 1u);
    }
}

TEST(ZipEnhancerPipelineTest, LongInputsGoThroughOverlappingWindows) {
    struct Case {
        std::int64_t n;
        // Expected first sample of each window. Windows are 32000 long and 24000 apart, so 104000
        // takes (104000 - 32000) / 24000 + 1 = 4 of them, while 128001 is one sample too long for
        // five and takes six.
        std::vector<std::int64_t> starts;
    };
    // 96001: 7999 zeros pad it to 104000; 104000 needs none.
    for (const Case& c : {Case{96001, {0, 24000, 48000, 72000}}, Case{104000, {0, 24000, 48000, 72000}},
                          Case{128001, {0, 24000, 48000, 72000, 96000, 120000}}}) {
        const std::vector<float> x = ramp(c.n);
        RecordingPass pass;
        const MonoAudio out = route(x, pass);
        // Padding must not show in the result. This also guards the indexing in the sample loop
        // below.
        ASSERT_EQ(static_cast<std::int64_t>(out.samples.size()), c.n);
        ASSERT_EQ(pass.inputs.size(), c.starts.size()) << c.n;
        for (std::size_t k = 0; k < c.starts.size(); ++k) {
            const std::int64_t start = c.starts[k];
            EXPECT_EQ(pass.modes[k], ZipEnhancerSilence::zeros);
            ASSERT_EQ(pass.inputs[k].size(), 32000u);
            for (std::int64_t i = 0; i < 32000; i += 1000) {
                // Beyond the input the window must hold padding. For 96001 samples, the window at
                // 72000 still has a real sample at offset 24000, but zero at offset 25000.
                const float expected = start + i < c.n ? x[static_cast<std::size_t>(start + i)] : 0.0f;
                ASSERT_EQ(pass.inputs[k][static_cast<std::size_t>(i)], expected) << "window " << k << " sample " << i;
            }
        }
        // Window k supplies [24000k + 4000, 24000k + 28000); the first from 0, the last to the end.
        for (std::int64_t i = 0; i < c.n; ++i) {
            std::int64_t k = i < 28000 ? 0 : (i - 4000) / 24000;
            // Sample 28000 is the first from window 1 and 52000 the first from window 2. With four
            // windows, sample 100000 would give k = 4, so the limit keeps it in window 3, which
            // has no successor to hand over to.
            k = std::min<std::int64_t>(k, static_cast<std::int64_t>(c.starts.size()) - 1);
            ASSERT_EQ(out.samples[static_cast<std::size_t>(i)],
                      x[static_cast<std::size_t>(i)] + 1000.0f * static_cast<float>(k))
                << c.n << " sample " << i;
        }
    }
}

TEST(ZipEnhancerPipelineTest, SilentInputIsRefusedAsAWhole) {
    for (const std::int64_t n : {500, 40000, 100000}) {
        RecordingPass pass;
        EXPECT_EQ(error_of([&] { route(std::vector<float>(static_cast<std::size_t>(n), 0.0f), pass); }),
                  n > 96000 ? "ZipEnhancer input waveform has zero energy" : "<no error>")
            << n;
    }
    const ZipEnhancerModelState& state = *zipenhancer_test::seeded_model().state;
    EXPECT_EQ(error_of([&] { zipenhancer_test::seeded_model().denoise_mono_16k(std::vector<float>(700, 0.0f)); }),
              "ZipEnhancer input waveform has zero energy");
    EXPECT_EQ(error_of([&] { denoise_mono_16k_whole(state, std::vector<float>(40000, 0.0f)); }),
              "ZipEnhancer input waveform has zero energy");
    EXPECT_EQ(error_of([&] { denoise_mono_16k_whole(state, {}); }), "ZipEnhancer input waveform is empty");
    // Silence in windowed mode, and a level so low that the gain overflows, give zeros.
    EXPECT_EQ(denoise_mono_16k_pass(state, std::vector<float>(32000, 0.0f), ZipEnhancerSilence::zeros).samples,
              std::vector<float>(32000, 0.0f));
    // The input is tiny but not zero, so it must not raise the zero-energy error that exact
    // silence gets from the same function.
    EXPECT_EQ(denoise_mono_16k_whole(state, std::vector<float>(32050, 1e-30f)).samples,
              std::vector<float>(32000, 0.0f));
}

}  // namespace
