/*
 * Drives the runtime from tokens to mel and waveform on tiny seeded checkpoints and checks start
 * noise, graph reuse, timings, the vocoder's random stream, refusals and construction. The
 * parameterised fixture builds one configuration, checkpoint and request per test and runs each
 * test in the guided mode 0 and the mean-flow mode 1; its helper fixes guidance and schedule so
 * that a test varies only noise, seed and steps. Graph reuse is observed through the live session
 * state, whose build counter and pointers are read after each call. The plain tests at the end
 * build their own runtimes.
 */
#include "engine/codecs/s3gen/s3gen_runtime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "engine/codecs/s3gen/s3gen_session_cache.h"
#include "engine/sampling/torch_cuda_random.h"
#include "tests/engine/codecs/s3gen/s3gen_test_support.h"

namespace engine::codecs::s3gen {
namespace {

using testing::expect_runtime_error;
using testing::make_request_inputs;
using testing::make_runtime;
using testing::S3GenCheckpoint;
using testing::S3GenRequestInputs;

// The sizes every request here shares: 3 + 5 tokens give 16 frames, 4 of them prompt, so 12 frames
// come out and the noise holds 80 * 16 = 1280 values. The refusal texts further down spell out 16,
// 17, 319, 320, 1279 and 1280, so they have to change together with these constants.
constexpr std::int64_t kPrompt = 3;
constexpr std::int64_t kSpeech = 5;
constexpr std::int64_t kPromptFrames = 4;
constexpr std::int64_t kFrames = 2 * (kPrompt + kSpeech);

// The parameter is the flow mode handed to tiny_s3gen_config: 0 is the guided loop, 1 the
// mean-flow loop.
class S3GenRuntimeTest : public ::testing::TestWithParam<std::int32_t> {
protected:
    S3GenRuntimeTest()
        : config_(model_writers::tiny_s3gen_config(GetParam())),
          checkpoint_(config_, 9),
          in_(make_request_inputs(config_, 17, kPrompt, kSpeech, kPromptFrames)) {}

    // An empty noise vector makes the runtime draw from seed; otherwise the flow starts from noise
    // itself. Guidance 0.7 and the cosine schedule stay fixed, so two results can differ only
    // through the arguments given here.
    S3GenMel mel(const S3GenRuntime& runtime, const std::vector<float>& noise, std::uint64_t seed,
                 std::int64_t steps = 2, S3GenTimingBreakdown* timing = nullptr) const {
        return runtime.token_to_mel(in_.conditioning, in_.speech_tokens, kSpeech, steps, 0.7f, true, noise, seed,
                                    timing);
    }

    // Must stay declared before checkpoint_ and in_: members are initialised in declaration order
    // and both are built from config_.
    const S3GenConfig config_;
    const S3GenCheckpoint checkpoint_;
    const S3GenRequestInputs in_;
};

INSTANTIATE_TEST_SUITE_P(FlowModes, S3GenRuntimeTest, ::testing::Values(0, 1));

TEST_P(S3GenRuntimeTest, ZeroStepsGiveTheNoiseAfterThePrompt) {
    const auto runtime = make_runtime(checkpoint_, config_);
    // With zero steps no decoder update happens, so the output is the start noise with the prompt
    // frames cut off, which exposes the noise layout directly.
    const S3GenMel out = mel(*runtime, in_.noise, 1, 0);
    ASSERT_EQ(out.frames, kFrames - kPromptFrames);
    for (std::int64_t c = 0; c < 80; ++c) {
        for (std::int64_t g = 0; g < out.frames; ++g) {
            // Both buffers are stored channel by channel but with different row lengths, 12 for
            // the mel and 16 for the noise. For c = 1, g = 0 the mel index is 12 and the noise
            // index 16 + 4 = 20.
            ASSERT_EQ(out.mel[static_cast<std::size_t>(c * out.frames + g)],
                      in_.noise[static_cast<std::size_t>(c * kFrames + kPromptFrames + g)]);
        }
    }
    // Without caller noise the seed's CUDA-compatible stream, from offset 0.
    const std::vector<float> drawn = sampling::generate_torch_cuda_randn(80 * kFrames, 42, sampling::TorchRandnPrecision::f32, 0);
    const S3GenMel seeded = mel(*runtime, {}, 42, 0);
    // The two ends pin the offset: the first mel value is channel 0, frame 4, thus drawn[4], and
    // the last is channel 79, frame 15, thus drawn[1279].
    EXPECT_EQ(seeded.mel[0], drawn[kPromptFrames]);
    EXPECT_EQ(seeded.mel.back(), drawn.back());
}

TEST_P(S3GenRuntimeTest, SeedsAndGraphReuseDoNotChangeTheMel) {
    const auto fresh = make_runtime(checkpoint_, config_, false);
    const auto reusing = make_runtime(checkpoint_, config_, true);
    const S3GenMel first = mel(*fresh, {}, 1234);
    EXPECT_EQ(mel(*fresh, {}, 1234).mel, first.mel);
    // The first call on this runtime builds its graphs and the next one runs on the kept ones;
    // both must equal the result of the runtime that keeps none.
    EXPECT_EQ(mel(*reusing, {}, 1234).mel, first.mel);
    EXPECT_EQ(mel(*reusing, {}, 1234).mel, first.mel);
    EXPECT_NE(mel(*fresh, {}, 1235).mel, first.mel);
    // Seed 0 draws a fresh seed every call.
    EXPECT_NE(mel(*fresh, {}, 0).mel, mel(*fresh, {}, 0).mel);
}

TEST_P(S3GenRuntimeTest, GraphsFollowTheReuseOption) {
    const auto reusing = make_runtime(checkpoint_, config_, true);
    // A reference to the live state, so every check below sees what the latest call left behind.
    const S3GenSessionCache::State& state = reusing->session_cache().state();
    mel(*reusing, in_.noise, 1);
    EXPECT_EQ(state.token_capacity, kPrompt + kSpeech);
    ASSERT_NE(state.embedding_graph, nullptr);
    ASSERT_NE(state.flow.encoder_runner, nullptr);
    EXPECT_EQ(state.flow.decoder_runner, nullptr);  // released at the end of every call
    // Kept only to compare addresses: the same pointer after a second call of the same size means
    // that the runner was kept. It must not be dereferenced once another size has replaced the
    // runner.
    const FlowEncoderBackendRunner* encoder = state.flow.encoder_runner.get();
    mel(*reusing, in_.noise, 1);
    EXPECT_EQ(state.token_graph_builds, 1);
    EXPECT_EQ(state.flow.encoder_runner.get(), encoder);

    // Another total token count rebuilds for exactly that count, smaller or larger.
    const auto shorter = make_request_inputs(config_, 18, kPrompt, 2, kPromptFrames);
    // 3 + 2 = 5 tokens instead of 8. Although 5 would fit into the prepared capacity, the runtime
    // prepares exactly 5 and the build counter goes to 2.
    reusing->token_to_mel(shorter.conditioning, shorter.speech_tokens, 2, 1, 0.5f, false, {}, 3);
    EXPECT_EQ(state.token_capacity, kPrompt + 2);
    EXPECT_EQ(flow_encoder_runner_capacity(state.flow), kPrompt + 2);
    EXPECT_EQ(state.token_graph_builds, 2);

    // Releasing clears the graphs and the encoder key but not the build counter, so the next call,
    // which has to build again, brings it to 3 instead of starting over at 1.
    reusing->release_flow_graphs();
    EXPECT_EQ(state.embedding_graph, nullptr);
    EXPECT_EQ(state.flow.encoder_runner, nullptr);
    EXPECT_EQ(state.flow.encoder_key.capacity, 0);
    mel(*reusing, in_.noise, 1);
    EXPECT_EQ(state.token_graph_builds, 3);

    // Without reuse the call drops its graphs before it returns, so only the recorded token
    // capacity is left to see.
    const auto fresh = make_runtime(checkpoint_, config_, false);
    const S3GenSessionCache::State& fresh_state = fresh->session_cache().state();
    mel(*fresh, in_.noise, 1);
    EXPECT_EQ(fresh_state.embedding_graph, nullptr);
    EXPECT_EQ(fresh_state.prepare_graph, nullptr);
    EXPECT_EQ(fresh_state.flow.encoder_runner, nullptr);
    EXPECT_EQ(fresh_state.flow.decoder_runner, nullptr);
    EXPECT_EQ(fresh_state.token_capacity, kPrompt + kSpeech);  // the controller's record stays
}

TEST_P(S3GenRuntimeTest, TimingsOfTheGuidedLoop) {
    const auto runtime = make_runtime(checkpoint_, config_);
    S3GenTimingBreakdown timing;
    // A value no run can produce, which tells a field that was never written from one that was set
    // to 0.
    timing.cfm_steps = -7;
    mel(*runtime, in_.noise, 1, 3, &timing);
    EXPECT_GE(timing.embed_ms, 0.0);
    EXPECT_GT(timing.cfm_total_ms, 0.0);
    if (GetParam() == 0) {
        EXPECT_EQ(timing.cfm_steps, 3);
        EXPECT_EQ(timing.cfm_steps_run, 3);
        // One decoder run per step, also with guidance: 3 steps give 3 runs, not 6.
        EXPECT_EQ(timing.decoder.runs, 3);
        EXPECT_GT(timing.decoder.compute_ms, 0.0);
    } else {
        EXPECT_EQ(timing.cfm_steps, -7);  // the mean-flow loop leaves the guided fields alone
        EXPECT_EQ(timing.decoder.runs, 0);
    }
}

TEST_P(S3GenRuntimeTest, SynthesizeContinuesTheVocoderStreamAfterTheFlowDraws) {
    const auto runtime = make_runtime(checkpoint_, config_);
    S3GenTimingBreakdown timing;
    const S3GenInferenceOutputs drawn =
        runtime->synthesize(in_.conditioning, in_.speech_tokens, kSpeech, 1, 0.7f, true, {}, 5, 6, &timing);
    const std::int64_t generated = kFrames - kPromptFrames;
    EXPECT_EQ(drawn.mel_frames, generated);
    EXPECT_EQ(drawn.mel_channels, 80);
    // The vocoder gives 480 samples per mel frame, here 12 * 480 = 5760.
    EXPECT_EQ(drawn.waveform_samples, generated * 480);
    EXPECT_GT(timing.token2mel_total_ms, 0.0);
    EXPECT_GT(timing.vocoder_ms, 0.0);
    // The last argument is the offset into the random stream. The flow drew noise for all 16
    // frames, prompt included, so the vocoder goes on at 80 * 16 = 1280 and not at 80 * 12 = 960,
    // although only 12 frames are passed on.
    const modules::HiftVocoderOutput expected = runtime->vocoder().synthesize(drawn.mel, generated, 6, 80 * kFrames);
    EXPECT_EQ(drawn.waveform, expected.samples);
    EXPECT_EQ(runtime->decode_waveform(drawn.mel, generated, 6, 80 * kFrames).samples, expected.samples);

    const S3GenInferenceOutputs given =
        runtime->synthesize(in_.conditioning, in_.speech_tokens, kSpeech, 1, 0.7f, true, in_.noise, 5, 6);
    // Caller noise means that the flow drew nothing, so the vocoder starts at offset 0.
    EXPECT_EQ(given.waveform, runtime->vocoder().synthesize(given.mel, generated, 6, 0).samples);
    // Shows that the offset does change the samples; if it did not, the equalities above would
    // hold for any offset.
    EXPECT_NE(given.waveform, runtime->vocoder().synthesize(given.mel, generated, 6, 80 * kFrames).samples);
    runtime->release_vocoder_graphs();
    // Decoding still works after the release and gives the same samples, so releasing the vocoder
    // graphs costs a rebuild but not the result.
    EXPECT_EQ(runtime->decode_waveform(given.mel, generated, 6, 0).samples, given.waveform);
}

TEST(S3GenRuntime, RefusesUncheckedInputsBeforeAnyGraphWork) {
    const S3GenConfig config = model_writers::tiny_s3gen_config(0);
    const S3GenCheckpoint checkpoint(config, 9);
    const auto runtime = make_runtime(checkpoint, config);
    const S3GenRequestInputs base = make_request_inputs(config, 17, kPrompt, kSpeech, kPromptFrames);
    struct Case {
        const char* name;
        // Speech count and steps are call arguments and not part of the request struct, so an edit
        // receives them as separate references.
        std::function<void(S3GenRequestInputs&, std::int64_t& speech, std::int64_t& steps)> edit;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"more prompt frames than frames",
         [](S3GenRequestInputs& in, std::int64_t&, std::int64_t&) {
             // The features grow along with the frame count, to 80 * 17 values, so their length
             // still agrees and the range of the frame count is the only thing wrong.
             in.conditioning.prompt_feature_frames = kFrames + 1;
             in.conditioning.prompt_features.resize(80 * (kFrames + 1));
         },
         "S3Gen prompt_feature_frames 17 is outside 0..16 (the frames of this call)"},
        {"prompt features of another width",
         [](S3GenRequestInputs& in, std::int64_t&, std::int64_t&) { in.conditioning.prompt_feature_channels = 40; },
         "S3Gen prompt_feature_channels must equal the mel channel count 80, got 40"},
        {"prompt token count disagrees",
         [](S3GenRequestInputs& in, std::int64_t&, std::int64_t&) { in.conditioning.prompt_token_count = 4; },
         "S3Gen prompt_tokens holds 3 tokens but prompt_token_count is 4"},
        {"more speech tokens than given", [](S3GenRequestInputs&, std::int64_t& speech, std::int64_t&) { speech = 6; },
         "S3Gen speech token count 6 is outside 0..5 (the speech tokens given)"},
        {"negative speech token count", [](S3GenRequestInputs&, std::int64_t& speech, std::int64_t&) { speech = -1; },
         "S3Gen speech token count -1 is outside 0..5 (the speech tokens given)"},
        {"negative step count", [](S3GenRequestInputs&, std::int64_t&, std::int64_t& steps) { steps = -1; },
         "S3Gen step count must not be negative, got -1"},
        {"token outside the vocabulary",
         [](S3GenRequestInputs& in, std::int64_t&, std::int64_t&) { in.speech_tokens[2] = 64; },
         "S3Gen speech token 64 is outside the vocabulary of 64"},
        {"negative prompt token",
         [](S3GenRequestInputs& in, std::int64_t&, std::int64_t&) { in.conditioning.prompt_tokens[0] = -3; },
         "S3Gen prompt token -3 is outside the vocabulary of 64"},
        {"prompt features short",
         [](S3GenRequestInputs& in, std::int64_t&, std::int64_t&) { in.conditioning.prompt_features.pop_back(); },
         "S3Gen prompt_features holds 319 values, expected 320"},
        {"speaker embedding of another width",
         [](S3GenRequestInputs& in, std::int64_t&, std::int64_t&) { in.conditioning.speaker_embedding.resize(192); },
         "S3Gen speaker_embedding holds 192 values, expected 24"},
        {"no token at all",
         [](S3GenRequestInputs& in, std::int64_t& speech, std::int64_t&) {
             // Tokens, counts and features are emptied together so that they agree with each
             // other. A speech count of 0 is itself within 0..5, which leaves the total of zero
             // tokens as the only reason to refuse.
             in.conditioning.prompt_tokens.clear();
             in.conditioning.prompt_token_count = 0;
             in.conditioning.prompt_features.clear();
             in.conditioning.prompt_feature_frames = 0;
             speech = 0;
         },
         "S3Gen needs at least one prompt or speech token"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // Each case edits its own copy, so the faults do not add up, while all cases share one
        // runtime.
        S3GenRequestInputs in = base;
        std::int64_t speech = kSpeech;
        std::int64_t steps = 2;
        item.edit(in, speech, steps);
        expect_runtime_error(
            [&] { runtime->token_to_mel(in.conditioning, in.speech_tokens, speech, steps, 0.5f, true, {}, 1); },
            item.message);
    }
    // Still zero after every case: each refusal came before a token graph was built.
    EXPECT_EQ(runtime->session_cache().state().token_graph_builds, 0);
}

TEST(S3GenRuntime, NoiseOfAnotherLengthIsRefusedAndTheRuntimeStaysUsable) {
    const S3GenConfig config = model_writers::tiny_s3gen_config(0);
    const S3GenCheckpoint checkpoint(config, 9);
    const auto runtime = make_runtime(checkpoint, config);
    const S3GenRequestInputs in = make_request_inputs(config, 17, kPrompt, kSpeech, kPromptFrames);
    std::vector<float> noise = in.noise;
    // One value short of 80 * 16, hence the 1279 against 1280 in the message.
    noise.pop_back();
    expect_runtime_error(
        [&] { runtime->token_to_mel(in.conditioning, in.speech_tokens, kSpeech, 2, 0.5f, true, noise, 1); },
        "S3Token2Mel full_noise size mismatch: got=1279 expected=1280 total_frames=16 prompt_tokens=3 "
        "speech_tokens=5");
    // The refused call leaves no decoder runner behind, and the same runtime then completes a call
    // with the full noise.
    EXPECT_EQ(runtime->session_cache().state().flow.decoder_runner, nullptr);
    EXPECT_EQ(runtime->token_to_mel(in.conditioning, in.speech_tokens, kSpeech, 2, 0.5f, true, in.noise, 1).frames,
              kFrames - kPromptFrames);
}

TEST(S3GenRuntime, ConstructionChecksTheArchitectureAndMovesKeepTheModel) {
    S3GenConfig config = model_writers::tiny_s3gen_config(0);
    const S3GenCheckpoint checkpoint(config, 9);
    S3GenConfig wrong = config;
    // Differs from the 80 channels that the checkpoint was written with and that the runtime
    // requires.
    wrong.mel_channels = 81;
    expect_runtime_error([&] { make_runtime(checkpoint, wrong); }, "Invalid S3Gen architecture configuration");

    // A guided model carries no time mixer; a file that has one of another shape still loads.
    S3GenConfig meanflow = model_writers::tiny_s3gen_config(1);
    // Writes a mean-flow checkpoint and swaps its time mixer for a tensor of a single value, which
    // would not fit a mean-flow model.
    const S3GenCheckpoint with_mixer(meanflow, 9, [](model_writers::TensorFileBuilder& builder) {
        builder.remove("flow.decoder.estimator.time_embed_mixer.weight");
        builder.add("flow.decoder.estimator.time_embed_mixer.weight", {1}, {0.0f});
    });
    // Loaded with the guided configuration: the mode follows the configuration, not the tensors
    // found in the file.
    EXPECT_FALSE(make_runtime(with_mixer, config)->is_meanflow());

    // Without middle blocks the up block takes the down block's convolution directly.
    config.decoder_mid_blocks = 0;
    // Written after the change to config, so the checkpoint and the configuration agree on having
    // no middle blocks.
    const S3GenCheckpoint no_mid(config, 9);
    // The source runtime is a temporary and is gone after this statement, so the call below works
    // only if the moved runtime holds everything it needs itself.
    S3GenRuntime moved = std::move(*make_runtime(no_mid, config));
    const S3GenRequestInputs in = make_request_inputs(config, 17, kPrompt, kSpeech, kPromptFrames);
    const S3GenMel out = moved.token_to_mel(in.conditioning, in.speech_tokens, kSpeech, 1, 0.5f, false, in.noise, 1);
    for (float v : out.mel) ASSERT_TRUE(std::isfinite(v));
}

}  // namespace
}  // namespace engine::codecs::s3gen
