#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/models/chatterbox/chatterbox_text_normalization.h"
#include "engine/models/chatterbox/tts_component.h"
#include "engine/models/chatterbox/vc_component.h"
#include "tests/engine/models/chatterbox/chatterbox_component_models.h"
#include "tests/engine/models/chatterbox/t3_small_model.h"
#include "tests/support/error_of.h"
#include "tests/support/log_key_counter.h"
#include "tests/support/nan_filled_backend_buffers.h"

// Voice-clone synthesis end to end on generated models: a narrow T3, the small S3Gen and the full-size formula S3
// tokenizer, with a committed espeak-ng recording as the reference.
// Every back-end buffer starts out as NaN bytes, so no stage may read memory it never wrote.

namespace {

namespace chatterbox = engine::models::chatterbox;
using chatterbox::ChatterboxTTSComponent;
using chatterbox::ChatterboxVoiceCloneConfig;
using chatterbox::ChatterboxVoiceCloneOutputs;
using engine::runtime::AudioBuffer;

class ChatterboxTtsComponentModelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        models_ = std::make_unique<chatterbox_test::ChatterboxComponentModels>();
        chatterbox_test::T3SmallShape shape;
        shape.speaker = 256;  // the voice encoder's embedding
        shape.text_rows = 64;
        shape.text_positions = 64;
        t3_ = chatterbox_test::T3SmallModel::make(models_->context, shape);
        shape.stop_first = true;
        stop_first_t3_ = chatterbox_test::T3SmallModel::make(models_->context, shape);
        reference_ = chatterbox::load_chatterbox_vc_audio_mono(
            std::filesystem::path(QUILLMARSH_FIXTURES_DIR) / "chatterbox" / "reference_voice_16k_mono.wav", 16000,
            {30, "the reference"});
    }
    static void TearDownTestSuite() {
        stop_first_t3_.reset();
        t3_.reset();
        models_.reset();
    }

    static ChatterboxTTSComponent component(
        bool mem_saver, std::shared_ptr<const chatterbox::ChatterboxEnglishTokenizerModel> tokenizer,
        std::shared_ptr<const chatterbox::T3InferenceWeights> t3 = t3_) {
        return ChatterboxTTSComponent(std::move(t3), std::move(tokenizer), chatterbox_test::small_voice_encoder(),
                                      *models_->s3_tokenizer, models_->campplus, models_->make_s3gen(), {},
                                      models_->context, mem_saver);
    }
    static ChatterboxTTSComponent component(bool mem_saver = false) {
        return component(mem_saver, models_->text_tokenizer);
    }

    // A fixed seed and a length set by max_tokens alone.
    static ChatterboxVoiceCloneConfig config(const std::string& language) {
        ChatterboxVoiceCloneConfig c;
        c.seed = 1234;
        c.max_tokens = 12;
        c.stop_on_eos = false;
        c.language = language;
        return c;
    }

    static void expect_speech_shape(const ChatterboxVoiceCloneOutputs& out) {
        EXPECT_FALSE(out.speech_tokens.empty());
        EXPECT_LE(out.speech_tokens.size(), 12u);
        EXPECT_EQ(out.s3_tokens, chatterbox::filter_chatterbox_speech_tokens(out.speech_tokens));
        EXPECT_EQ(out.mel_channels, 80);
        // Two frames per token, less the odd frame of the prompt mel when it has one.
        EXPECT_LE(std::abs(out.mel_frames - 2 * static_cast<std::int64_t>(out.s3_tokens.size())), 1);
        EXPECT_EQ(out.mel.size(), static_cast<std::size_t>(out.mel_channels * out.mel_frames));
        EXPECT_EQ(out.num_samples, static_cast<std::int64_t>(out.waveform.size()));
        ASSERT_GT(out.waveform.size(), 960u);
        for (std::size_t i = 0; i < 480; ++i) ASSERT_EQ(out.waveform[i], 0.0f) << i;
        EXPECT_TRUE(std::all_of(out.waveform.begin(), out.waveform.end(), [](float v) { return std::isfinite(v); }));
        EXPECT_TRUE(std::any_of(out.waveform.begin() + 960, out.waveform.end(), [](float v) { return v != 0.0f; }));
        EXPECT_GT(out.t3_total_ms, 0.0);
        EXPECT_GT(out.token2mel_ms, 0.0);
        EXPECT_GT(out.vocoder_ms, 0.0);
        EXPECT_GE(out.s3gen_total_ms, out.token2mel_ms + out.vocoder_ms);
    }

    static std::unique_ptr<chatterbox_test::ChatterboxComponentModels> models_;
    static std::shared_ptr<const chatterbox::T3InferenceWeights> t3_;
    static std::shared_ptr<const chatterbox::T3InferenceWeights> stop_first_t3_;
    static AudioBuffer reference_;
};

std::unique_ptr<chatterbox_test::ChatterboxComponentModels> ChatterboxTtsComponentModelTest::models_;
std::shared_ptr<const chatterbox::T3InferenceWeights> ChatterboxTtsComponentModelTest::t3_;
std::shared_ptr<const chatterbox::T3InferenceWeights> ChatterboxTtsComponentModelTest::stop_first_t3_;
AudioBuffer ChatterboxTtsComponentModelTest::reference_;

TEST_F(ChatterboxTtsComponentModelTest, MissingTokenizerIsRefused) {
    EXPECT_EQ(test_support::error_of([] { component(false, nullptr); }),
              "ChatterboxTtsComponent requires text tokenizer");
}

TEST_F(ChatterboxTtsComponentModelTest, EnglishCloneIsNeverCapped) {
    const ChatterboxTTSComponent tts = component();
    const std::vector<std::string> keys = {"prepare.total_ms",
                                           "t3.total_ms",
                                           "t3.prefix_cache.build_ms",
                                           "t3.decoder_cache.clone_ms",
                                           "t3.prefill_runner_ms",
                                           "t3.decode_runner_ms",
                                           "t3.logits_ms",
                                           "t3.sampling_ms",
                                           "t3.next_embed_ms",
                                           "s3gen.total_ms",
                                           "s3gen.token2mel.total_ms",
                                           "s3gen.token2mel.embed_ms",
                                           "s3gen.token2mel.encoder_ms",
                                           "s3gen.token2mel.mu_ms",
                                           "s3gen.token2mel.cfm.total_ms",
                                           "s3gen.token2mel.cfm.host_update_ms",
                                           "s3gen.token2mel.cfm.decoder.conditioned.graph.total_ms",
                                           "s3gen.token2mel.cfm.decoder.unconditioned.graph.total_ms",
                                           "s3gen.vocoder_ms"};
    std::vector<std::string> full_keys;
    for (const std::string& key : keys) full_keys.push_back("chatterbox.voice_clone." + key);
    ChatterboxVoiceCloneOutputs out;
    {
        const test_support::LogKeyCounter log(full_keys);
        out = tts.synthesize_voice_clone("hi there", reference_, config("en"));
        for (std::size_t i = 0; i < full_keys.size(); ++i) EXPECT_EQ(log.count(i), 1) << full_keys[i];
    }
    // Logging was on: the memory figures are the context's.
    EXPECT_EQ(out.memory.known, models_->context.memory_snapshot().known);
    EXPECT_EQ(out.normalized_text, "Hi there.");
    // [START] H i [SPACE] t h e r e . [STOP]
    EXPECT_EQ(out.text_tokens, (std::vector<std::int32_t>{1, 7, 18, 3, 29, 17, 14, 27, 14, 5, 2}));
    expect_speech_shape(out);
    // The vocoder's 480 samples per mel frame, two frames per token, all kept.
    EXPECT_EQ(out.num_samples, out.mel_frames * 480);
    EXPECT_GT(out.prepare_ms, 0.0);
    EXPECT_GT(out.prepare_s3gen_total_ms, 0.0);
}

TEST_F(ChatterboxTtsComponentModelTest, MultilingualCloneIsCappedToOneTokenLess) {
    const ChatterboxTTSComponent tts = component();
    const ChatterboxVoiceCloneConfig french = config("FR-fr");
    const chatterbox::ChatterboxConditionalsOutputs conditionals =
        tts.prepare_voice_clone_conditionals(reference_, french);
    EXPECT_EQ(conditionals.t3.emotion_adv, std::vector<float>{french.exaggeration});
    const ChatterboxVoiceCloneOutputs out = tts.synthesize_voice_clone_with_conditionals("oui.", conditionals, french);
    EXPECT_EQ(out.text_tokens, (std::vector<std::int32_t>{1, 4, 24, 30, 18, 5, 2}));  // [fr] o u i .
    EXPECT_EQ(out.prepare_ms, 0.0);
    EXPECT_EQ(out.prepare_s3gen_total_ms, conditionals.s3gen_total_ms);
    const std::int64_t tokens = std::max<std::int64_t>(static_cast<std::int64_t>(out.s3_tokens.size()), 2);
    EXPECT_EQ(out.num_samples, std::min(out.mel_frames * 480, (tokens - 1) * 960));
    expect_speech_shape(out);
}

// A T3 that yields no speech token (its first draw is the stop token, or every token it draws is
// filtered out) leaves S3Gen nothing to voice: the text gives no samples, in either language
// path.
TEST_F(ChatterboxTtsComponentModelTest, AT3ThatYieldsNoSpeechTokenGivesNoSamples) {
    const ChatterboxTTSComponent silent = component(false, models_->text_tokenizer, stop_first_t3_);
    const struct {
        const char* language;
        bool stop_on_eos;
        std::vector<std::int32_t> speech_tokens;
    } cases[] = {
        {"en", true, {6562}},
        {"fr", true, {6562}},
        // Not stopping, it draws the stop token up to max_tokens; none of them is speech.
        {"en", false, std::vector<std::int32_t>(12, 6562)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.language) + (c.stop_on_eos ? " stopping" : " not stopping"));
        ChatterboxVoiceCloneConfig settings = config(c.language);
        settings.stop_on_eos = c.stop_on_eos;
        const ChatterboxVoiceCloneOutputs out = silent.synthesize_voice_clone("hi there", reference_, settings);
        EXPECT_EQ(out.speech_tokens, c.speech_tokens);
        EXPECT_TRUE(out.s3_tokens.empty());
        EXPECT_TRUE(out.waveform.empty());
        EXPECT_EQ(out.num_samples, 0);
        EXPECT_TRUE(out.mel.empty());
        EXPECT_EQ(out.mel_frames, 0);
    }
}

TEST_F(ChatterboxTtsComponentModelTest, ReleasesT3GraphsAfterEachText) {
    // Without the memory saver the whole T3 runtime cache goes on the CPU back end; with it only the runners, and the
    // backend owner stays for the next text.
    const ChatterboxTTSComponent plain = component(false);
    const chatterbox::ChatterboxConditionalsOutputs conditionals =
        plain.prepare_voice_clone_conditionals(reference_, config("en"));
    plain.synthesize_voice_clone_with_conditionals("hi", conditionals, config("en"));
    EXPECT_EQ(plain.t3().state()->owner, nullptr);
    EXPECT_FALSE(plain.t3().state()->prefix_valid);

    const ChatterboxTTSComponent saver = component(true);
    const ChatterboxVoiceCloneOutputs out =
        saver.synthesize_voice_clone_with_conditionals("hi", conditionals, config("en"));
    EXPECT_NE(saver.t3().state()->owner, nullptr);
    EXPECT_EQ(saver.t3().state()->prefill_runner, nullptr);
    EXPECT_EQ(saver.t3().state()->decode_runner, nullptr);
    expect_speech_shape(out);
}

TEST_F(ChatterboxTtsComponentModelTest, NextChunkSoundsAsOnAFreshComponent) {
    // A text after another gets the audio a fresh component gives it: whatever the first text
    // released and rebuilt (the whole T3 cache here) or kept (the prefix with the memory saver,
    // S3Gen's graphs) changes no sample. With the memory saver the kept prefix is not built again.
    const ChatterboxTTSComponent fresh = component(false);
    const chatterbox::ChatterboxConditionalsOutputs conditionals =
        fresh.prepare_voice_clone_conditionals(reference_, config("en"));
    const ChatterboxVoiceCloneOutputs expected =
        fresh.synthesize_voice_clone_with_conditionals("a second text", conditionals, config("en"));
    for (const bool mem_saver : {false, true}) {
        const ChatterboxTTSComponent tts = component(mem_saver);
        tts.synthesize_voice_clone_with_conditionals("hi", conditionals, config("en"));
        const ChatterboxVoiceCloneOutputs next =
            tts.synthesize_voice_clone_with_conditionals("a second text", conditionals, config("en"));
        EXPECT_EQ(next.speech_tokens, expected.speech_tokens) << "memory saver " << mem_saver;
        EXPECT_EQ(next.waveform, expected.waveform) << "memory saver " << mem_saver;
        EXPECT_EQ(next.t3_prefix_cache_build_ms > 0.0, !mem_saver) << "memory saver " << mem_saver;
    }
}

TEST_F(ChatterboxTtsComponentModelTest, UnsupportedLanguageFailsBeforeT3) {
    const ChatterboxTTSComponent tts = component();
    const chatterbox::ChatterboxConditionalsOutputs conditionals =
        tts.prepare_voice_clone_conditionals(reference_, config("en"));
    EXPECT_EQ(
        test_support::error_of([&] { tts.synthesize_voice_clone_with_conditionals("hi", conditionals, config("xx")); }),
        "unsupported Chatterbox language: xx");
}

TEST_F(ChatterboxTtsComponentModelTest, TextTooLongForT3IsRefusedBeforeAnyModelRuns) {
    const ChatterboxTTSComponent tts = component();
    // "a" words: one id each and one for every space, so the count grows by two per word.
    auto text_of = [](std::size_t words) {
        std::string text = "a";
        for (std::size_t i = 1; i < words; ++i) text += " a";
        return text;
    };
    auto token_count = [&](const std::string& text) {
        return chatterbox::encode_chatterbox_english_text(*models_->text_tokenizer,
                                                          chatterbox::normalize_chatterbox_tts_text(text))
                   .size() +
               2;
    };
    const std::size_t rows = static_cast<std::size_t>(t3_->max_text_positions);
    std::size_t words = 1;
    while (token_count(text_of(words + 1)) <= rows) ++words;
    EXPECT_EQ(tts.encode_text(text_of(words), "en").text_tokens.size(), token_count(text_of(words)));

    const std::string too_long = text_of(words + 1);
    const std::string message = "Chatterbox text is too long: " + std::to_string(token_count(too_long)) +
                                " text tokens, the model reads at most " + std::to_string(rows);
    EXPECT_EQ(test_support::error_of([&] { tts.encode_text(too_long, "en"); }), message);
    // Refused before T3 is built.
    EXPECT_EQ(test_support::error_of([&] { tts.synthesize_voice_clone(too_long, reference_, config("en")); }), message);
    EXPECT_EQ(tts.t3().state()->owner, nullptr);
    EXPECT_FALSE(tts.t3().state()->prefix_valid);
}

}  // namespace
