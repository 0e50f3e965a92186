#include "engine/models/enhancement/flashsr_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/assets/open_tensor_source.h"
#include "engine/models/enhancement/flashsr_dsp.h"
#include "engine/models/enhancement/flashsr_graph.h"
#include "engine/io/json.h"
#include "tests/engine/models/enhancement/flashsr_test_support.h"
#include "tests/engine/tensor-ext/sine_reference.h"
#include "tests/support/error_of.h"
#include "tests/support/model_writers/flashsr_model_writer.h"

namespace {

using namespace engine::audio;

using test_support::error_of;
using namespace flashsr_test;

// The network's output before normalisation, against torch running the same network.
TEST_F(FlashSrTest, BothRealisationsMatchTheTorchReference) {
    const engine::io::json::Value fixture =
        engine::io::json::parse_file(std::string(QUILLMARSH_FIXTURES_DIR) + "/flashsr/flashsr_reference.json");
    std::vector<float> expected;
    for (const auto& v : fixture.require("output").as_array()) expected.push_back(static_cast<float>(v.as_number()));
    const std::vector<float> x = input_samples(1000);
    ASSERT_EQ(expected.size(), 3 * x.size());

    const FlashSrModel model = load(2);
    FlashSrGraph graph(*model.weights(), 1000);
    EXPECT_LT(max_difference(graph.run(x), expected), 1e-4f);
    const FlashSrDsp dsp(FlashSrDsp::make_weights(*model.weights()));
    EXPECT_LT(max_difference(dsp.run(x), expected), 1e-4f);
}

TEST_F(FlashSrTest, RealisationsAgreeOnTheWholeSignalPath) {
    const FlashSrModel model = load(2);
    for (const std::int64_t n : {std::int64_t{1}, std::int64_t{1000}}) expect_realisations_agree(model, n);
}

TEST(FlashSrSegments, PaddedLengthsAndCrossFades) {
    EXPECT_EQ(flashsr_padded_length(kFlashSrWholeSamples + 1), 160000);  // segments at 0, 48000, 96000
    EXPECT_EQ(flashsr_padded_length(200000), 208000);                    // four segments, up to 144000
    EXPECT_EQ(flashsr_padded_length(208000), 208000);
    // In every overlap a falling and a rising window add up to one.
    for (const std::int64_t i : {std::int64_t{0}, std::int64_t{1}, std::int64_t{24000}, std::int64_t{47999}}) {
        const float falling = flashsr_segment_weight(144000 + i, false, false);
        const float rising = flashsr_segment_weight(i, false, true);
        EXPECT_NEAR(falling + rising, 1.0f, 1e-6f) << i;
    }
    EXPECT_EQ(flashsr_segment_weight(143999, true, false), 1.0f);
    EXPECT_FLOAT_EQ(flashsr_segment_weight(144000, true, false), 48000.0f / 48001.0f);
    EXPECT_FLOAT_EQ(flashsr_segment_weight(0, false, true), 1.0f / 48001.0f);
    EXPECT_EQ(flashsr_segment_weight(191999, false, true), 1.0f);
    EXPECT_EQ(flashsr_segment_weight(191999, true, true), 1.0f);
}

TEST(FlashSrNormalisation, PeakOf0999OrTheZeroPeakError) {
    const std::vector<float> scaled = normalize_output({0.5f, -2.0f});
    ASSERT_EQ(scaled.size(), 2u);
    EXPECT_FLOAT_EQ(scaled[0], 0.24975f);
    EXPECT_FLOAT_EQ(scaled[1], -0.999f);
    for (const std::vector<float>& silent : {std::vector<float>{}, std::vector<float>{0.0f, 0.0f}}) {
        EXPECT_EQ(error_of([&] { normalize_output(silent); }), "FlashSR output normalization has zero peak");
    }
}

TEST_F(FlashSrTest, TheSwitchChoosesTheRealisation) {
    const FlashSrModel model = load();
    struct Case {
        std::optional<std::string> value;
        bool host;
    };
    const Case cases[] = {{std::string("0"), false}, {std::string("0x"), false}, {std::string("1"), true},
                          {std::string(""), true},   {std::string("no"), true},  {std::nullopt, true}};
    for (const Case& c : cases) {
        const ScopedDspSwitch value(c.value);
        EXPECT_EQ(flashsr_dsp_enabled(*model.weights()), c.host) << c.value.value_or("<unset>");
    }
}

TEST_F(FlashSrTest, AGraphPerInputLength) {
    const ScopedDspSwitch graph_realisation(std::string("0"));
    const FlashSrModel model = load();
    for (const std::int64_t n : {1000, 2000, 1000}) model.super_resolve_mono_16k(input_samples(n));
    EXPECT_EQ(model.graphs_built(), 3);
    const FlashSrModel again = load();
    for (int i = 0; i < 2; ++i) again.super_resolve_mono_16k(input_samples(1000));
    EXPECT_EQ(again.graphs_built(), 1);

    FlashSrGraph graph(*model.weights(), 1);
    EXPECT_EQ(graph.run({0.25f}).size(), 3u);  // one frame, repeated by the interpolation
    EXPECT_EQ(error_of([&] { graph.run({0.25f, 0.5f}); }), "FlashSR input size changed without rebuilding graph");
    EXPECT_EQ(graph.run({0.25f}).size(), 3u);
    EXPECT_EQ(error_of([&] { FlashSrGraph(*model.weights(), 0); }), "FlashSR graph input length must be positive");
}

// Two threads sharing one model take turns on its cached runners.
TEST_F(FlashSrTest, CallersOnTwoThreadsDoNotCorruptTheCache) {
    const ScopedDspSwitch graph_realisation(std::string("0"));
    const FlashSrModel model = load();
    const std::vector<float> expected_short = model.super_resolve_mono_16k(input_samples(300)).samples;
    const std::vector<float> expected_long = model.super_resolve_mono_16k(input_samples(500)).samples;
    std::vector<std::thread> threads;
    std::vector<int> mismatches(2, 0);
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 6; ++i) {
                const bool shorter = (i + t) % 2 == 0;
                const MonoAudio out = model.super_resolve_mono_16k(input_samples(shorter ? 300 : 500));
                if (out.samples != (shorter ? expected_short : expected_long)) ++mismatches[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(2, 0));
}

TEST_F(FlashSrTest, LoadingAndRunningErrors) {
    FlashSrModel model = load();
    const FlashSrModel moved = std::move(model);
    EXPECT_EQ(error_of([&] { model.super_resolve_mono_16k({0.1f}); }), "FlashSR model is not loaded");
    EXPECT_EQ(error_of([&] { moved.super_resolve_mono_16k({}); }), "FlashSR input waveform is empty");
    EXPECT_EQ(error_of([] { FlashSrModel(nullptr); }), "FlashSR weights are missing");
    EXPECT_EQ(error_of([] { FlashSrModel::load_from_tensor_source(nullptr, {}); }), "FlashSR tensor source is missing");

    model_writers::FlashSrWriterOptions zero;
    zero.zero = true;
    const FlashSrModel silent = write_and_load(zero, "zero");
    for (const char* dsp : {"1", "0"}) {
        const ScopedDspSwitch realisation{std::string(dsp)};
        EXPECT_EQ(error_of([&] { silent.super_resolve_mono_16k(input_samples(100)); }),
                  "FlashSR output normalization has zero peak");
    }

    struct FilterCase {
        std::vector<std::int64_t> dims;
        const char* message;
    };
    const FilterCase filters[] = {{{12}, "FlashSR lowpass filter shape mismatch: [12]"},
                                  {{1, 12, 1}, "FlashSR lowpass filter shape mismatch: [1,12,1]"}};
    for (const FilterCase& c : filters) {
        model_writers::FlashSrWriterOptions options;
        options.filter_dims = c.dims;
        EXPECT_EQ(error_of([&] { write_and_load(options, "filter" + std::to_string(c.dims.size())); }), c.message);
    }
}

// A filter with one tap at 5 makes the upsampler a plain zero-stuffing by two.
TEST(FlashSrActivation, UpsamplingAndFrameCounts) {
    std::vector<float> filter(12, 0.0f);
    filter[5] = 1.0f;
    std::vector<float> up(12);
    for (int k = 0; k < 12; ++k) up[k] = 2.0f * filter[11 - k];
    const std::vector<float> zeros(kFlashSrChannels, 0.0f);
    for (const std::int64_t frames : {1, 2, 7, 40}) {
        SCOPED_TRACE(frames);
        const std::vector<float> x = input_samples(kFlashSrChannels * frames, 3);
        std::vector<float> padded(static_cast<std::size_t>(frames + 10));
        std::vector<float> even(static_cast<std::size_t>(frames), 1.0f);
        std::vector<float> odd(even.size(), 1.0f);
        flashsr_dsp_upsample(frames, x.data(), up.data(), padded.data(), even.data(), odd.data());
        for (std::int64_t p = 0; p < frames; ++p) {
            EXPECT_EQ(even[p], 0.0f) << p;
            EXPECT_EQ(odd[p], 2.0f * x[p]) << p;  // position 2p + 1 holds 2 x[p]
        }
        // alpha 0 leaves Snake the identity; the downsampler then picks the even (zero) positions,
        // and all T output frames are written.
        std::vector<float> scratch_up(static_cast<std::size_t>(3 * frames + 10));
        std::vector<float> scratch_snake(static_cast<std::size_t>(2 * frames + 11));
        std::vector<float> out(x.size(), 1.0f);
        activation1d_dsp(frames, x.data(), zeros.data(), zeros.data(), up.data(), filter.data(), scratch_up.data(),
                         scratch_snake.data(), out.data());
        EXPECT_EQ(out, std::vector<float>(x.size(), 0.0f));
    }
}

// Snake on the upsampled values against v + inv_beta sinf(alpha v)^2 written out, each value: a
// downsampler of one tap passes the activated even (tap 5) or odd (tap 6) positions through
// unchanged. Lengths that end 1 to 3 values past whole vectors of 4, 8 and 16; alphas that take
// some arguments past the sine lanes' range, where sinf itself serves. Below that range the lanes
// give sinf's bits only where they follow the running C library; elsewhere either float around
// the exact sine.
TEST(FlashSrActivation, SnakeIsSinfsChainOfEachValue) {
    const bool sinf_bits = sine_reference::lanes_follow_the_running_library();
    constexpr std::int64_t C = kFlashSrChannels;
    const std::vector<float> up = input_samples(12, 31);
    std::vector<float> alpha(C);
    for (std::int64_t c = 0; c < C; ++c) alpha[c] = 0.5f * static_cast<float>(c * c) + 0.3f;
    std::vector<float> inv_beta = input_samples(C, 32);
    for (float& v : inv_beta) v += 1.0f;
    for (const std::int64_t frames : {1, 2, 3, 5, 7, 18, 33, 45}) {
        SCOPED_TRACE(frames);
        const std::vector<float> x = input_samples(C * frames, 33);
        std::vector<float> scratch_up(static_cast<std::size_t>(3 * frames + 10));
        std::vector<float> scratch_snake(static_cast<std::size_t>(2 * frames + 11));
        for (const int tap : {5, 6}) {
            SCOPED_TRACE(tap);
            std::vector<float> down(12, 0.0f);
            down[tap] = 1.0f;
            std::vector<float> out(x.size());
            activation1d_dsp(frames, x.data(), alpha.data(), inv_beta.data(), up.data(), down.data(),
                             scratch_up.data(), scratch_snake.data(), out.data());
            std::vector<float> padded(static_cast<std::size_t>(frames + 10));
            std::vector<float> even(static_cast<std::size_t>(frames));
            std::vector<float> odd(even.size());
            for (std::int64_t c = 0; c < C; ++c) {
                flashsr_dsp_upsample(frames, x.data() + c * frames, up.data(), padded.data(), even.data(), odd.data());
                const std::vector<float>& v = tap == 5 ? even : odd;
                for (std::int64_t t = 0; t < frames; ++t) {
                    ASSERT_TRUE(sine_reference::is_snake_of(v[t], alpha[c], inv_beta[c], out[c * frames + t], sinf_bits))
                        << "channel " << c << " frame " << t << ": " << out[c * frames + t];
                }
            }
        }
    }
}

// The upsampler against its chains written out (taps in order from zero, the input replicated
// past its ends), bit for bit, with any filter, on lengths that end inside a vector and inside
// and past the first run of outputs.
TEST(FlashSrActivation, UpsamplingIsTheFusedChainOfEachValue) {
    const std::vector<float> up = input_samples(12, 21);
    for (const std::int64_t frames : {1, 5, 256, 300, 517}) {
        SCOPED_TRACE(frames);
        const std::vector<float> x = input_samples(frames, 22);
        std::vector<float> padded(static_cast<std::size_t>(frames + 10));
        std::vector<float> even(static_cast<std::size_t>(frames), 1.0f);
        std::vector<float> odd(even.size(), 1.0f);
        flashsr_dsp_upsample(frames, x.data(), up.data(), padded.data(), even.data(), odd.data());
        const auto at = [&](std::int64_t m) { return x[std::clamp<std::int64_t>(m - 5, 0, frames - 1)]; };
        for (std::int64_t p = 0; p < frames; ++p) {
            float e = 0.0f;
            float o = 0.0f;
            for (std::int64_t i = 0; i < 6; ++i) {
                e = std::fma(up[2 * i + 1], at(p + 7 - i), e);
                o = std::fma(up[2 * i], at(p + 8 - i), o);
            }
            ASSERT_EQ(even[p], e) << p;
            ASSERT_EQ(odd[p], o) << p;
        }
    }
}

// The convolution against its definition written out: one fused chain per output from the bias,
// input channels then taps, zeros outside [0, T). Bit for bit, on lengths that end inside and
// past the wide register blocks, with one working buffer shared by every case in turn (longest
// and widest reach first), so margins left by an earlier call would show.
TEST(FlashSrConvolution, DirectConvolutionIsTheFusedChainOfItsDefinition) {
    constexpr std::int64_t C = kFlashSrChannels;
    const struct {
        std::int32_t kernel;
        std::int32_t dilation;
        std::int64_t frames;
    } cases[] = {{11, 5, 300}, {7, 3, 77}, {3, 1, 64}, {3, 5, 5}, {7, 1, 33}};
    std::vector<float> padded;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "K " << c.kernel << " d " << c.dilation << " T " << c.frames);
        const std::int64_t T = c.frames;
        const std::int64_t reach = static_cast<std::int64_t>(c.dilation) * (c.kernel - 1) / 2;
        const std::vector<float> x = input_samples(C * T, 11);
        const std::vector<float> w = input_samples(C * C * c.kernel, 12);
        const std::vector<float> bias = input_samples(C, 13);
        std::vector<float> out(static_cast<std::size_t>(C * T), 7.0f);
        conv1d_direct(T, c.kernel, c.dilation, static_cast<std::int32_t>(reach), x.data(), w.data(), bias.data(),
                      out.data(), padded);
        for (std::int64_t o = 0; o < C; ++o) {
            for (std::int64_t t = 0; t < T; ++t) {
                float acc = bias[o];
                for (std::int64_t i = 0; i < C; ++i) {
                    for (std::int64_t j = 0; j < c.kernel; ++j) {
                        const std::int64_t at = t + j * c.dilation - reach;
                        const float v = at >= 0 && at < T ? x[i * T + at] : 0.0f;
                        acc = std::fma(w[(o * C + i) * c.kernel + j], v, acc);
                    }
                }
                ASSERT_EQ(out[o * T + t], acc) << o << " " << t;
            }
        }
    }
}

}  // namespace
