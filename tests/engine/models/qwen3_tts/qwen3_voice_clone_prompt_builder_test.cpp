/*
 * Checks the two steps of the voice clone prompt builder: build_voice_prompt turns reference audio
 * and transcript into a prompt, and build_prefill joins that prompt with a request's text into the
 * talker's input. One tokenizer, one speaker encoder and one speech encoder are made for the suite
 * and shared, while a builder is made anew for each call because it takes its token limit at
 * construction. Expected values come from running the same encoders directly or from token ids
 * spelled out by hand.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "engine/assets/open_tensor_source.h"
#include "engine/models/qwen3_tts/qwen3_tts_prompt_builders.h"
#include "tests/engine/models/qwen3_tts/text_tokenizer_test_support.h"

namespace engine::models::qwen3_tts {
namespace {

using testing::ChatTokenIds;
using testing::TinyModelDirectory;

// The seed of the shared generated speech-encoder weights, as the codec's reference uses.
constexpr std::uint64_t kSpeechEncoderSeed = 7;

// The signal is computed the same way on each call, so a test can encode it again and compare the
// result with what the builder stored.
runtime::AudioBuffer reference_audio() {
    runtime::AudioBuffer audio{24000, 1, {}};
    for (int i = 0; i < 24000; ++i) {
        audio.samples.push_back(static_cast<float>(0.3 * std::sin(0.05 * i) + 0.1 * std::sin(0.37 * i)));
    }
    return audio;
}

// A base model with speaker-encoder weights, its tokenizer, and both encoders on one context.
class Qwen3VoiceClonePromptBuilder : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        directory_ = std::make_unique<TinyModelDirectory>("qwen3_voice_clone_builder", "base", true);
        const std::shared_ptr<const Qwen3TTSAssets> assets = load_qwen3_tts_assets(directory_->model_directory());
        ids_ = std::make_unique<ChatTokenIds>(directory_->model_directory());
        tokenizer_ = std::make_unique<Qwen3TextTokenizer>(assets);
        // Has to exist before the two encoders, which are given it by reference.
        context_ = std::make_unique<core::ExecutionContext>(core::BackendConfig{core::BackendType::cpu, 0, 2, ""});
        speaker_ = std::make_unique<Qwen3TTSEcapaTdnnEncoderRuntime>(assets, *context_, std::uint64_t{32} << 20,
                                                                     assets::TensorStorageType::f32);
        speech_ = std::make_unique<codecs::Qwen3SpeechTokenizerEncoderRuntime>(
            assets::open_tensor_source(model_writers::cached_qwen3_speech_encoder_weights(
                QUILLMARSH_GENERATED_MODELS_DIR, kSpeechEncoderSeed)),
            *context_, std::uint64_t{64} << 20, assets::TensorStorageType::f32, assets::TensorStorageType::f32, false);
    }
    static void TearDownTestSuite() {
        // Reverse order of creation: the encoders are released before the context they were given.
        speech_.reset();
        speaker_.reset();
        context_.reset();
        tokenizer_.reset();
        ids_.reset();
        directory_.reset();
    }

    // Dereferences the suite's shared tokenizer and encoders, so it works only between setup and
    // teardown; trying another limit loads no model again.
    static Qwen3TTSVoiceClonePromptBuilder builder(std::int64_t limit) {
        return Qwen3TTSVoiceClonePromptBuilder(*tokenizer_, *speech_, *speaker_, limit);
    }

    static inline std::unique_ptr<TinyModelDirectory> directory_;
    static inline std::unique_ptr<ChatTokenIds> ids_;
    static inline std::unique_ptr<Qwen3TextTokenizer> tokenizer_;
    static inline std::unique_ptr<core::ExecutionContext> context_;
    static inline std::unique_ptr<Qwen3TTSEcapaTdnnEncoderRuntime> speaker_;
    static inline std::unique_ptr<codecs::Qwen3SpeechTokenizerEncoderRuntime> speech_;
};

TEST_F(Qwen3VoiceClonePromptBuilder, XVectorPromptCarriesOnlyTheEmbedding) {
    // The empty transcript is accepted because the x-vector flag is set; with the flag off, the
    // same input is refused in the last test.
    const Qwen3VoiceClonePrompt prompt = builder(100).build_voice_prompt({reference_audio(), "", true});
    EXPECT_FALSE(prompt.icl_mode);
    EXPECT_FALSE(prompt.ref_codes.has_value());
    EXPECT_TRUE(prompt.ref_ids.empty());
    EXPECT_EQ(prompt.speaker_embedding, speaker_->encode(reference_audio()));

    Qwen3TTSRequest request;
    request.text = "hi";
    request.language = "English";
    const ChatTokenIds& t = *ids_;
    Qwen3TalkerPrefill expected;
    expected.model_type = Qwen3TTSModelType::base;
    // "hi" becomes seven ids for a closed assistant turn, then three that open the next one: ten
    // in all.
    expected.input_ids = {t.start, t.assistant, t.newline, t.h, t.i, t.end, t.newline, t.start, t.assistant, t.newline};
    expected.speaker_embedding = prompt.speaker_embedding;
    expected.language = "English";
    expected.x_vector_only_mode = true;
    // The limit of 10 equals the id count, so this also shows that the limit is inclusive.
    EXPECT_EQ(builder(10).build_prefill(request, prompt), expected);
}

TEST_F(Qwen3VoiceClonePromptBuilder, IclPromptCarriesCodesAndTranscriptIds) {
    const Qwen3VoiceClonePrompt prompt = builder(100).build_voice_prompt({reference_audio(), "hi", false});
    const ChatTokenIds& t = *ids_;
    EXPECT_TRUE(prompt.icl_mode);
    // The transcript is a closed turn only: the same seven ids as for a text of "hi", without the
    // three that open the next turn.
    EXPECT_EQ(prompt.ref_ids, (std::vector<std::int32_t>{t.start, t.assistant, t.newline, t.h, t.i, t.end, t.newline}));
    ASSERT_TRUE(prompt.ref_codes.has_value());
    // 24000 samples / 1920 per frame = 12.5, and the started frame counts as a whole one.
    EXPECT_EQ(prompt.ref_codes->frames, 13);
    EXPECT_EQ(prompt.ref_codes->values, speech_->encode(reference_audio()).values);

    Qwen3TTSRequest request;
    // The transcript's letters swapped, so ids of the text put in place of the transcript's would
    // not compare equal.
    request.text = "ih";
    const Qwen3TalkerPrefill prefill = builder(100).build_prefill(request, prompt);
    EXPECT_EQ(prefill.ref_ids, prompt.ref_ids);
    EXPECT_EQ(prefill.ref_codes, prompt.ref_codes);
    EXPECT_TRUE(prefill.icl_mode);
    EXPECT_FALSE(prefill.x_vector_only_mode);
    // The request sets no language, and the prefill then carries "Auto".
    EXPECT_EQ(prefill.language, "Auto");
}

TEST_F(Qwen3VoiceClonePromptBuilder, RefusesMissingTranscriptAndCountsAboveTheLimit) {
    Qwen3TTSRequest request;
    request.text = "hi";  // 10 ids in the assistant template
    // Put together by hand, so the text cases test build_prefill's limit alone, even at 0, without
    // a call to build_voice_prompt.
    const Qwen3VoiceClonePrompt x_vector{speaker_->encode(reference_audio()), std::nullopt, {}, false};
    const auto voice_prompt = [](std::int64_t limit, const std::string& transcript) {
        // Captures by copy because the closure runs after voice_prompt has returned and its
        // parameters are gone.
        return [=] { builder(limit).build_voice_prompt({reference_audio(), transcript, false}); };
    };
    // An empty message stands for a build that must succeed. "hi" counts 7 ids as a transcript and
    // 10 as a text, so each limit is tried at the count and one below it. A limit of 0 has its own
    // message, so it is not reported as an exceeded count.
    const std::vector<testing::BuildCase> cases{
        {"ICL without transcript", voice_prompt(100, ""), "Qwen3 voice clone ICL mode requires reference text"},
        {"transcript at the limit", voice_prompt(7, "hi"), ""},
        {"transcript over the limit", voice_prompt(6, "hi"),
         "Qwen3 voice clone reference text token count 7 exceeds limit 6"},
        {"zero limit, ICL", voice_prompt(0, "hi"), "Qwen3 voice clone reference text token limit must be positive"},
        {"text at the limit", [&] { builder(10).build_prefill(request, x_vector); }, ""},
        {"text over the limit", [&] { builder(9).build_prefill(request, x_vector); },
         "Qwen3 voice clone text token count 10 exceeds limit 9"},
        {"zero limit, text", [&] { builder(0).build_prefill(request, x_vector); },
         "Qwen3 voice clone text token limit must be positive"},
    };
    testing::expect_build_outcomes(cases);
}

}  // namespace
}  // namespace engine::models::qwen3_tts
