/*
 * Runs HiFT synthesis from mel frames to samples on generated checkpoints and checks values,
 * limits, refusals and graph reuse. Most tests pair a config with a weight seed, load a component
 * from that checkpoint and feed it seeded mel, passing explicit noise where the random source
 * values must be fixed and a seed and offset where they are drawn. Copies of a component share one
 * runner, whose build counters, graph flags and activation size show what a call left behind. Some
 * tests replace a bias tensor to push the network into a range that ordinary weights may not
 * reach.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "engine/io/json.h"
#include "engine/modules/vocoder/hift_vocoder_component.h"
#include "tests/engine/modules/vocoder/hift_test_support.h"

namespace engine::modules {
namespace {

using testing::HiftCheckpoint;
using testing::load_hift;

using testing::HiftInputs;
using testing::kMels;
using testing::kSamplesPerFrame;
using testing::make_inputs;
using testing::reference_floats;

// Pairs a label with the config to load. The reference test also uses the label as the fixture's
// file stem, so there the config must have the shapes the fixture was made with; the buffer test
// uses it only as a trace label.
struct ReferenceCase {
    const char* fixture;
    HiftVocoderConfig config;
};

TEST(HiftSynthesis, MatchesTheTorchReference) {
    for (const ReferenceCase& item : {ReferenceCase{"s3gen", model_writers::tiny_hift_s3gen_config(32)},
                                      ReferenceCase{"cosyvoice3", model_writers::tiny_hift_cosyvoice3_config(32)}}) {
        SCOPED_TRACE(item.fixture);
        const io::json::Value reference =
            io::json::parse_file(std::string(QUILLMARSH_FIXTURES_DIR) + "/hift/" + item.fixture + ".json");
        const std::int64_t frames = reference.require("frames").as_i64();
        // Weights and inputs are regenerated from the seeds stored in the fixture, so a change in
        // how the seeded values are drawn breaks the match even when synthesis is unchanged.
        const HiftCheckpoint checkpoint(item.config, reference.require("weight_seed").as_i64());
        const HiftVocoderComponent component = load_hift(checkpoint, item.config);
        const HiftInputs inputs = make_inputs(reference.require("input_seed").as_i64(), frames);

        // F0 is compared on its own first, so a failure here points at the predictor rather than
        // at the generator, whose source is made from F0.
        const std::vector<float> f0 = component.predict_f0(inputs.mel, frames);
        const std::vector<float> expected_f0 = reference_floats(reference.require("f0"));
        ASSERT_EQ(f0.size(), expected_f0.size());
        for (std::size_t t = 0; t < f0.size(); ++t) EXPECT_NEAR(f0[t], expected_f0[t], 1e-3f) << "frame " << t;

        // The supplied noise stands in for the random draws, so the zero seed and offset do not
        // affect the comparison.
        const HiftVocoderOutput out = component.synthesize(inputs.mel, frames, 0, 0, &inputs.noise);
        const std::vector<float> expected = reference_floats(reference.require("samples"));
        ASSERT_EQ(out.samples.size(), expected.size());
        EXPECT_EQ(out.sample_count, frames * kSamplesPerFrame);
        EXPECT_EQ(out.channels, 1);
        EXPECT_EQ(out.sample_rate, 24000);
        float worst = 0.0f;
        for (std::size_t n = 0; n < expected.size(); ++n)
            worst = std::max(worst, std::fabs(out.samples[n] - expected[n]));
        EXPECT_LE(worst, 1e-4f);
    }
}

// conv_post's bias for the log-magnitude rows (0..8) set to `value`.
std::function<void(model_writers::TensorFileBuilder&)> post_log_magnitude_bias(float value) {
    // The value is captured by copy because the returned function runs after this call has ended.
    // The 18 biases are 9 log-magnitude rows followed by 9 others, which stay at zero.
    return [value](model_writers::TensorFileBuilder& builder) {
        std::vector<float> bias(18, 0.0f);
        for (int b = 0; b < 9; ++b) bias[b] = value;
        builder.replace("conv_post.bias", bias);
    };
}

TEST(HiftSynthesis, LengthAndClamp) {
    const HiftVocoderConfig config = model_writers::tiny_hift_s3gen_config(16);
    // Loud: every log-magnitude far above ln 100.
    const HiftCheckpoint checkpoint(config, 31, post_log_magnitude_bias(9.0f));
    const HiftVocoderComponent component = load_hift(checkpoint, config);
    for (std::int64_t frames : {1, 2, 7}) {
        SCOPED_TRACE(frames);
        const HiftInputs inputs = make_inputs(32, frames);
        const HiftVocoderOutput out = component.synthesize(inputs.mel, frames, 5, 0);
        ASSERT_EQ(out.samples.size(), static_cast<std::size_t>(kSamplesPerFrame * frames));
        EXPECT_EQ(out.sample_count, kSamplesPerFrame * frames);
        bool at_limit = false;
        for (float sample : out.samples) {
            ASSERT_LE(std::fabs(sample), 0.99f);
            // Exact equality is intended: a clamped sample is the limit itself, not a value near
            // it. Without this check, quiet output would satisfy the bound above without the clamp
            // ever acting.
            at_limit = at_limit || std::fabs(sample) == 0.99f;
        }
        EXPECT_TRUE(at_limit);
    }
}

TEST(HiftSynthesis, MagnitudeIsCappedAtOneHundred) {
    // Without the clamp, two log-magnitudes both above ln 100 give the same
    // waveform only if both become exactly 100; one below it does not.
    HiftVocoderConfig config = model_writers::tiny_hift_s3gen_config(16);
    // Lifts the output limit out of the way. With the usual 0.99, clipping could make two loud
    // waveforms agree even if their magnitudes differed.
    config.audio_limit = 1e30f;
    const HiftInputs inputs = make_inputs(33, 3);
    // Weight seed, mel and noise are the same in each call, so the bias is the only thing that can
    // change the waveform.
    auto synthesize = [&](float bias) {
        const HiftCheckpoint checkpoint(config, 34, post_log_magnitude_bias(bias));
        return load_hift(checkpoint, config).synthesize(inputs.mel, 3, 0, 0, &inputs.noise).samples;
    };
    // ln 100 is about 4.6. Biases of 12 and 20 would give factors of about 1.6e5 and 4.9e8 if
    // uncapped, so equal outputs mean that both were cut to 100, while a bias of 0 stays low
    // enough to differ.
    const std::vector<float> capped = synthesize(12.0f);
    EXPECT_EQ(capped, synthesize(20.0f));
    EXPECT_NE(capped, synthesize(0.0f));
    float peak = 0.0f;
    for (float sample : capped) peak = std::max(peak, std::fabs(sample));
    // A peak above 1 shows that the 0.99 limit was really lifted, which the equality above depends
    // on.
    EXPECT_GT(peak, 1.0f);
}

// A NaN in the log-magnitudes has to stay visible in the samples instead of turning into a
// plausible limit value. One NaN sample is enough to pass; the test does not require the whole
// output to be NaN.
TEST(HiftSynthesis, NaNIsNotClamped) {
    const HiftVocoderConfig config = model_writers::tiny_hift_s3gen_config(16);
    const HiftCheckpoint checkpoint(config, 35, post_log_magnitude_bias(std::nanf("")));
    const HiftInputs inputs = make_inputs(36, 2);
    const HiftVocoderOutput out = load_hift(checkpoint, config).synthesize(inputs.mel, 2, 0, 0, &inputs.noise);
    std::size_t nans = 0;
    for (float sample : out.samples) {
        if (std::isnan(sample)) ++nans;
    }
    EXPECT_GT(nans, 0u);
}

TEST(HiftSynthesis, GraphsAreCachedPerFrameCount) {
    const HiftVocoderConfig config = model_writers::tiny_hift_cosyvoice3_config(16);
    const HiftCheckpoint checkpoint(config, 37);
    const HiftVocoderComponent component = load_hift(checkpoint, config);
    const HiftVocoderComponent copy = component;  // shares the runner
    const HiftRunner& runner = *component.runner();
    const HiftInputs three = make_inputs(38, 3);
    const HiftInputs four = make_inputs(39, 4);

    const std::vector<float> first = component.synthesize(three.mel, 3, 1, 2).samples;
    EXPECT_EQ(runner.f0_graph_builds(), 1);
    EXPECT_EQ(runner.generator_graph_builds(), 1);
    // The copy finds the graphs that the first component built, so both counters stay at 1.
    EXPECT_EQ(copy.synthesize(three.mel, 3, 1, 2).samples,
              first);  // same T, seed and offset
    EXPECT_EQ(runner.f0_graph_builds(), 1);
    EXPECT_EQ(runner.generator_graph_builds(), 1);
    // The offset alone changes the random source values. This call builds no graph either: the
    // counters read 2, not 3, after the four-frame run below.
    EXPECT_NE(component.synthesize(three.mel, 3, 1, 3).samples,
              first);  // another offset

    component.synthesize(four.mel, 4, 1, 2);
    EXPECT_EQ(runner.f0_graph_builds(), 2);
    EXPECT_EQ(runner.generator_graph_builds(), 2);

    // Releasing through the copy empties the runner that both components use. The next call on the
    // original must therefore rebuild, taking the counters from 2 to 3, and still reproduce the
    // first output exactly.
    copy.release_runtime_cache();
    EXPECT_FALSE(runner.has_f0_graph());
    EXPECT_FALSE(runner.has_generator_graph());
    EXPECT_EQ(component.synthesize(three.mel, 3, 1, 2).samples, first);
    EXPECT_EQ(runner.f0_graph_builds(), 3);
    EXPECT_EQ(runner.generator_graph_builds(), 3);
}

// Every frame count after the first is placed in the buffer of the longest run so far: each
// output must be the one a fresh runner gives, and a shorter run must not grow the buffer.
TEST(HiftSynthesis, LengthsSharingOneBufferMatchAFreshRunner) {
    for (const ReferenceCase& item : {ReferenceCase{"s3gen", model_writers::tiny_hift_s3gen_config(16)},
                                      ReferenceCase{"cosyvoice3", model_writers::tiny_hift_cosyvoice3_config(16)}}) {
        SCOPED_TRACE(item.fixture);
        const HiftCheckpoint checkpoint(item.config, 49);
        const HiftVocoderComponent component = load_hift(checkpoint, item.config);
        const HiftRunner& runner = *component.runner();
        std::size_t longest_bytes = 0;
        // The order matters: 12 sets the buffer size, 5 runs inside it, 12 returns to full length
        // and 9 runs inside it again, so values left over from a longer run would show up as a
        // difference.
        for (const std::int64_t frames : {12, 5, 12, 9}) {
            SCOPED_TRACE(frames);
            // The input seed follows the frame count, so both runs of 12 frames (seed 62) get the
            // same mel.
            const HiftInputs inputs = make_inputs(50 + static_cast<std::uint64_t>(frames), frames);
            const std::vector<float> fresh =
                load_hift(checkpoint, item.config).synthesize(inputs.mel, frames, 4, 1).samples;
            EXPECT_EQ(component.synthesize(inputs.mel, frames, 4, 1).samples, fresh);
            // The size recorded at 12 frames is what the runs of 5 and 9 are held to.
            if (frames == 12) longest_bytes = runner.activation_bytes();
            EXPECT_EQ(runner.activation_bytes(), longest_bytes);
        }
        // Four builds for three distinct lengths: the second run of 12 builds again because the
        // run of 5 replaced its graph.
        EXPECT_EQ(runner.generator_graph_builds(), 4);
        component.release_runtime_cache();
        EXPECT_EQ(runner.activation_bytes(), 0u);
    }
}

TEST(HiftSynthesis, RefusedInputsBuildNothing) {
    const HiftVocoderConfig config = model_writers::tiny_hift_s3gen_config(16);
    const HiftCheckpoint checkpoint(config, 40);
    const HiftVocoderComponent component = load_hift(checkpoint, config);
    const HiftInputs inputs = make_inputs(41, 2);
    std::vector<float> short_mel = inputs.mel;
    short_mel.pop_back();
    std::vector<float> short_noise = inputs.noise;
    short_noise.pop_back();
    struct Case {
        const char* label;
        std::function<void()> call;
        const char* message;
    };
    // The calls capture the component and the shortened vectors by reference, so those must
    // outlive this list.
    const std::vector<Case> cases = {
        {"no frames", [&] { component.synthesize({}, 0, 0, 0); }, "HiFT mel shape mismatch"},
        {"mel one short", [&] { component.synthesize(short_mel, 2, 0, 0); }, "HiFT mel shape mismatch"},
        {"F0 of no frames", [&] { component.predict_f0({}, 0); }, "HiFT mel shape mismatch"},
        {"noise one short", [&] { component.synthesize(inputs.mel, 2, 0, 0, &short_noise); },
         "HiFT source random value count mismatch"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.label);
        testing::expect_runtime_error([&] { item.call(); }, item.message);
        EXPECT_FALSE(component.runner()->has_generator_graph());
    }
    // The flag shows only whether a graph is held now; the counter also rules out one that was
    // built and then dropped.
    EXPECT_EQ(component.runner()->generator_graph_builds(), 0);
}

TEST(HiftSynthesis, TooShortForTheReflectionPadFailsAndTheNextCallBuilds) {
    // One stage of rate 1: one mel frame leaves one sample before the reflection
    // pad.
    HiftVocoderConfig config = model_writers::tiny_hift_s3gen_config(8);
    // The per-stage lists are cut to one entry each to agree with the single upsampling stage.
    config.upsample_rates = {1};
    config.upsample_kernel_sizes = {1};
    config.source_resblock_kernel_sizes = {3};
    config.source_resblock_dilation_sizes = {{1}};
    config.resblock_kernel_sizes = {3};
    config.resblock_dilation_sizes = {{1}};
    const HiftCheckpoint checkpoint(config, 42);
    const HiftVocoderComponent component = load_hift(checkpoint, config);
    const HiftInputs two = make_inputs(43, 2);
    const std::vector<float> one_mel(two.mel.begin(), two.mel.begin() + kMels);
    testing::expect_runtime_error([&] { component.synthesize(one_mel, 1, 0, 0); }, "HiFT reflect pad size mismatch");
    // A failed build must leave no graph behind, or the two-frame call below could start from a
    // half-made one. Two frames give two samples before the pad, which is enough.
    EXPECT_FALSE(component.runner()->has_generator_graph());
    const HiftVocoderOutput out = component.synthesize(two.mel, 2, 0, 0);
    EXPECT_EQ(out.samples.size(), 8u);  // hop 4 × 2 frames
    EXPECT_TRUE(component.runner()->has_generator_graph());
}

TEST(HiftSynthesis, StageLongerThanItsSourceIsRefusedBeforeTheGraph) {
    // An odd first upsampling kernel crops to 8·T + 1 samples, one more than the
    // source gives.
    HiftVocoderConfig config = model_writers::tiny_hift_s3gen_config(8);
    // For T = 2 the first stage's transposed convolution yields (2 − 1)·8 + 15 = 23 samples and
    // cropping leaves 17, while the source has 16 to fuse with them.
    config.upsample_kernel_sizes = {15, 11, 7};
    const HiftCheckpoint checkpoint(config, 47);
    const HiftVocoderComponent component = load_hift(checkpoint, config);
    const HiftInputs inputs = make_inputs(48, 2);
    testing::expect_runtime_error([&] { component.synthesize(inputs.mel, 2, 0, 0); },
                                  "HiFT source fusion length mismatch");
    EXPECT_FALSE(component.runner()->has_generator_graph());
}

TEST(HiftSynthesis, F0IsNeverNegative) {
    const HiftVocoderConfig config = model_writers::tiny_hift_s3gen_config(16);
    // A bias of -5 pulls the classifier's raw output below zero, so the sign check depends on how
    // the component treats negative values and not on lucky weights.
    const HiftCheckpoint checkpoint(config, 44, [](model_writers::TensorFileBuilder& builder) {
        builder.replace("f0_predictor.classifier.bias", {-5.0f});
    });
    const HiftInputs inputs = make_inputs(45, 40);
    const std::vector<float> f0 = load_hift(checkpoint, config).predict_f0(inputs.mel, 40);
    ASSERT_EQ(f0.size(), 40u);
    for (float value : f0) EXPECT_GE(value, 0.0f);
}

TEST(HiftSynthesis, TwoMinutesOfMel) {
    // The generator's graph metadata does not grow with the input.
    const HiftVocoderConfig config = model_writers::tiny_hift_s3gen_config(8);
    const HiftCheckpoint checkpoint(config, 46);
    const HiftVocoderComponent component = load_hift(checkpoint, config);
    // Two minutes at 24000 Hz are 2,880,000 samples. The samples per frame must divide that
    // exactly, or the integer division would drop a remainder and the final count would fall
    // short.
    const std::int64_t frames = 120 * 24000 / kSamplesPerFrame;
    const std::vector<float> mel(static_cast<std::size_t>(kMels * frames), -2.0f);
    const HiftVocoderOutput out = component.synthesize(mel, frames, 3, 0);
    EXPECT_EQ(out.sample_count, 120 * 24000);
}

}  // namespace
}  // namespace engine::modules
