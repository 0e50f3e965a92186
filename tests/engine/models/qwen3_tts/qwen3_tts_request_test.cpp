/*
 * Checks how a task request is turned into generation options and into the input of each model
 * type, using hand-made requests and configs with no model files. The model type in the config
 * decides whether make_request fills the instruction, the custom voice or the voice clone part.
 * Most tests run a table of cases that pins defaults, which source wins when several supply a
 * value, and the exact error messages.
 */
#include "engine/models/qwen3_tts/qwen3_tts_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/expected_error.h"

namespace engine::models::qwen3_tts {
namespace {

using runtime::OptionMap;
using runtime::TaskRequest;
using ::testing::ThrowsMessage;

// Sets just the two fields these tests vary; the rest of the config stays at its defaults.
Qwen3TTSConfig config_of(Qwen3TTSModelType type, std::int64_t max_new_tokens = 2048) {
    Qwen3TTSConfig config;
    config.tts_model_type = type;
    config.max_new_tokens = max_new_tokens;
    return config;
}

// The transcript's language is empty, so a test that cares about the language sets it itself.
TaskRequest text_request(OptionMap options = {}) {
    TaskRequest request;
    request.text = runtime::Transcript{"hello", ""};
    request.options = std::move(options);
    return request;
}

// Two equal mono samples at 24000 Hz. The value acts as a label that shows which audio source was
// picked.
runtime::AudioBuffer audio_of(float value) {
    return runtime::AudioBuffer{24000, 1, {value, value}};
}

TEST(Qwen3TTSGenerationOptions, DefaultsTakeMaxTokensFromTheCheckpointAndDrawASeed) {
    // Passing 512 instead of the helper's 2048 shows that max_tokens is read from the config and
    // is not a constant.
    const Qwen3TTSGenerationOptions options =
        qwen3_tts_generation_options_from_request(text_request(), config_of(Qwen3TTSModelType::base, 512));
    EXPECT_EQ(options.max_tokens, 512);
    EXPECT_TRUE(options.do_sample);
    EXPECT_TRUE(options.subtalker_do_sample);
    EXPECT_FLOAT_EQ(options.temperature, 0.9f);
    EXPECT_EQ(options.top_k, 50);
    EXPECT_FLOAT_EQ(options.top_p, 1.0f);
    EXPECT_FLOAT_EQ(options.repetition_penalty, 1.05f);
    EXPECT_FLOAT_EQ(options.subtalker_temperature, 0.9f);
    EXPECT_EQ(options.subtalker_top_k, 50);
    EXPECT_FLOAT_EQ(options.subtalker_top_p, 1.0f);

    // Fresh seeds per request: a handful of draws cannot all be equal.
    std::vector<std::uint32_t> seeds;
    // If the seeds are uniform 32-bit draws, four equal ones turn up by chance about once in 2^96
    // runs, so the test is stable despite the randomness.
    for (int i = 0; i < 4; ++i) {
        seeds.push_back(
            qwen3_tts_generation_options_from_request(text_request(), config_of(Qwen3TTSModelType::base)).seed);
    }
    EXPECT_FALSE(seeds[0] == seeds[1] && seeds[1] == seeds[2] && seeds[2] == seeds[3]);
}

TEST(Qwen3TTSGenerationOptions, RequestValuesOverrideEveryDefault) {
    // The zeros for top_k and top_p are legal values and must not be taken for "not set" and
    // replaced by the defaults 50 and 1.0. The seed is the largest 32-bit value, 2^32 - 1. The
    // switches use two different spellings of false.
    const Qwen3TTSGenerationOptions options =
        qwen3_tts_generation_options_from_request(text_request({{"max_tokens", "7"},
                                                                {"do_sample", "off"},
                                                                {"subtalker_do_sample", "no"},
                                                                {"temperature", "0.5"},
                                                                {"top_k", "0"},
                                                                {"top_p", "0"},
                                                                {"repetition_penalty", "1.5"},
                                                                {"subtalker_temperature", "0.25"},
                                                                {"subtalker_top_k", "3"},
                                                                {"subtalker_top_p", "0.75"},
                                                                {"seed", "4294967295"}}),
                                                  config_of(Qwen3TTSModelType::base));
    EXPECT_EQ(options.max_tokens, 7);
    EXPECT_FALSE(options.do_sample);
    EXPECT_FALSE(options.subtalker_do_sample);
    EXPECT_FLOAT_EQ(options.temperature, 0.5f);
    EXPECT_EQ(options.top_k, 0);
    EXPECT_FLOAT_EQ(options.top_p, 0.0f);
    EXPECT_FLOAT_EQ(options.repetition_penalty, 1.5f);
    EXPECT_FLOAT_EQ(options.subtalker_temperature, 0.25f);
    EXPECT_EQ(options.subtalker_top_k, 3);
    EXPECT_FLOAT_EQ(options.subtalker_top_p, 0.75f);
    EXPECT_EQ(options.seed, 4294967295u);
}

TEST(Qwen3TTSGenerationOptions, ChecksEachOptionWithItsMessage) {
    struct Case {
        OptionMap options;
        std::string error;  // empty: accepted
    };
    // Messages without the "Qwen3 TTS" prefix are for values that cannot be read, the others for
    // values out of range. A temperature of 0 is accepted once its own sampling switch is off,
    // while top_p is checked even then. The seed 4294967296 is 2^32, one more than fits.
    const std::vector<Case> cases{
        {{{"max_tokens", "0"}}, "Qwen3 TTS max_tokens must be positive"},
        {{{"max_tokens", "-3"}}, "Qwen3 TTS max_tokens must be positive"},
        {{{"max_tokens", "1"}}, ""},
        {{{"max_tokens", "x"}}, "max_tokens must be an integer"},
        {{{"temperature", "0"}}, "Qwen3 TTS temperature must be positive when sampling"},
        {{{"temperature", "-1"}, {"do_sample", "true"}}, "Qwen3 TTS temperature must be positive when sampling"},
        {{{"temperature", "0"}, {"do_sample", "false"}}, ""},
        {{{"temperature", "inf"}}, "temperature must be a finite float"},
        {{{"top_k", "-1"}}, "Qwen3 TTS top_k must be non-negative"},
        {{{"top_k", "0"}}, ""},
        {{{"top_p", "1.5"}, {"do_sample", "false"}}, "Qwen3 TTS top_p must be in [0, 1]"},
        {{{"top_p", "-0.1"}}, "Qwen3 TTS top_p must be in [0, 1]"},
        {{{"top_p", "0"}}, ""},
        {{{"top_p", "1"}}, ""},
        {{{"repetition_penalty", "0"}}, "Qwen3 TTS repetition_penalty must be positive"},
        {{{"subtalker_temperature", "0"}}, "Qwen3 TTS subtalker_temperature must be positive when sampling"},
        {{{"subtalker_temperature", "0"}, {"subtalker_do_sample", "0"}}, ""},
        // The talker's own switch does not excuse the sub-talker's temperature.
        {{{"subtalker_temperature", "0"}, {"do_sample", "false"}},
         "Qwen3 TTS subtalker_temperature must be positive when sampling"},
        {{{"subtalker_top_k", "-2"}}, "Qwen3 TTS subtalker_top_k must be non-negative"},
        {{{"subtalker_top_p", "2"}, {"subtalker_do_sample", "false"}}, "Qwen3 TTS subtalker_top_p must be in [0, 1]"},
        {{{"do_sample", "maybe"}}, "do_sample must be true/false, yes/no, on/off, or 1/0"},
        {{{"seed", "4294967295"}}, ""},
        {{{"seed", "4294967296"}}, "seed is outside uint32 range"},
        // Checks run in order: the temperature is reported before top_p.
        {{{"temperature", "0"}, {"top_p", "3"}}, "Qwen3 TTS temperature must be positive when sampling"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error.empty() ? "accepted" : c.error);
        // Kept as a callable because ThrowsMessage runs it itself and then compares the whole
        // message, not a part of it.
        const auto read = [&] {
            qwen3_tts_generation_options_from_request(text_request(c.options), config_of(Qwen3TTSModelType::base));
        };
        if (c.error.empty()) {
            EXPECT_NO_THROW(read());
        } else {
            EXPECT_THAT(read, ThrowsMessage<std::exception>(c.error));
        }
    }
    // A negative seed is refused by the unsigned reader, whatever its wording.
    EXPECT_THROW(
        qwen3_tts_generation_options_from_request(text_request({{"seed", "-1"}}), config_of(Qwen3TTSModelType::base)),
        std::exception);
}

TEST(Qwen3TTSRequest, TextLanguageAndOptions) {
    // This request has no transcript at all, unlike the first row below, where one exists with
    // empty text. Both get the same message.
    test_support::expect_error([] { make_request(TaskRequest{}, config_of(Qwen3TTSModelType::base)); }, "Qwen3 TTS requires text input");
    // Text with nothing to speak is refused before it reaches the talker.
    const struct {
        // Text that is present but blank gets a longer message than empty text. The last row holds
        // no ASCII whitespace and is still refused, so a check for ASCII blanks alone would not
        // do.
        std::string text;
        std::string error;
    } blank[] = {
        {"", "Qwen3 TTS requires text input"},
        {" \r\n\t", "Qwen3 TTS requires text input: the text holds only whitespace"},
        {"\xE3\x80\x80", "Qwen3 TTS requires text input: the text holds only whitespace"},
    };
    for (const auto& c : blank) {
        TaskRequest request = text_request({});
        // Safe to dereference because text_request has already set the transcript.
        request.text->text = c.text;
        SCOPED_TRACE(c.text);
        test_support::expect_error([&] { make_request(request, config_of(Qwen3TTSModelType::voice_design)); }, c.error);
    }

    struct Case {
        std::string transcript_language;
        std::optional<std::string> option;
        std::string language;
    };
    // The option beats the transcript's language, and "Auto" stands in when neither gives one.
    // With "English" in the transcript and "Chinese" as the option the result is "Chinese".
    const std::vector<Case> cases{
        {"", std::nullopt, "Auto"},
        {"English", std::nullopt, "English"},
        {"English", "Chinese", "Chinese"},
        {"English", "", ""},  // an explicitly empty option empties the language
    };
    for (const Case& c : cases) {
        TaskRequest request = text_request({{"max_tokens", "9"}});
        request.text->language = c.transcript_language;
        // An absent option and an empty one give different results, so the key is added only when
        // the case has a value.
        if (c.option) {
            request.options["language"] = *c.option;
        }
        const Qwen3TTSRequest result = make_request(request, config_of(Qwen3TTSModelType::voice_design));
        EXPECT_EQ(result.text, "hello");
        EXPECT_EQ(result.language, c.language);
        // Shows that make_request also reads the generation options, not just the text and
        // language.
        EXPECT_EQ(result.options.max_tokens, 9);
    }
}

TEST(Qwen3TTSRequest, CustomVoiceSpeakerAndInstruction) {
    struct Case {
        OptionMap options;
        std::optional<std::string> reference_voice_id;
        std::optional<std::string> style_instruct;
        std::string speaker;
        std::string instruction;
    };
    // Options beat the voice condition: "aria" wins over the reference "bo", and "calm" over the
    // style tag "loud". An empty option counts as absent here and falls back to the condition,
    // unlike the empty language option above. Giving voice_id and speaker together is fine while
    // they agree.
    const std::vector<Case> cases{
        {{}, std::nullopt, std::nullopt, "", ""},
        {{{"voice_id", "aria"}}, "bo", std::nullopt, "aria", ""},
        {{{"speaker", "aria"}}, std::nullopt, std::nullopt, "aria", ""},
        {{{"voice_id", ""}}, "bo", std::nullopt, "bo", ""},
        {{{"voice_id", "aria"}, {"speaker", "aria"}}, std::nullopt, std::nullopt, "aria", ""},
        {{{"instruct", "calm"}}, std::nullopt, "loud", "", "calm"},
        {{{"instruction", ""}}, std::nullopt, "loud", "", "loud"},
    };
    for (const Case& c : cases) {
        TaskRequest request = text_request(c.options);
        // The voice condition is created only for cases that use it, so the remaining rows also
        // cover a request without one.
        if (c.reference_voice_id || c.style_instruct) {
            request.voice.emplace();
        }
        if (c.reference_voice_id) {
            request.voice->reference = runtime::VoiceReference{std::nullopt, c.reference_voice_id};
        }
        if (c.style_instruct) {
            // The optional style has to be created before its tags can be written.
            request.voice->style.emplace();
            request.voice->style->tags["instruct"] = *c.style_instruct;
        }
        const Qwen3TTSRequest result = make_request(request, config_of(Qwen3TTSModelType::custom_voice));
        ASSERT_TRUE(result.custom_voice.has_value());
        EXPECT_EQ(result.custom_voice->speaker, c.speaker);
        EXPECT_EQ(result.custom_voice->instruction, c.instruction);
        // For this model type the instruction travels inside custom_voice, so the top-level one
        // stays unset.
        EXPECT_FALSE(result.instruction.has_value());
        EXPECT_FALSE(result.voice_clone.has_value());
    }
    test_support::expect_error([] {
            // Two names for one setting with different values are refused instead of one silently
            // winning.
            make_request(text_request({{"voice_id", "aria"}, {"speaker", "bo"}}),
                         config_of(Qwen3TTSModelType::custom_voice));
        }, "conflicting option values for voice_id and speaker");
}

TEST(Qwen3TTSRequest, VoiceDesignInstructionIsAlwaysEngaged) {
    const Qwen3TTSRequest empty = make_request(text_request(), config_of(Qwen3TTSModelType::voice_design));
    // The instruction is set but empty, which is not the same as unset: the voice design prompt
    // builder refuses a request without one and accepts an empty one.
    ASSERT_TRUE(empty.instruction.has_value());
    EXPECT_EQ(*empty.instruction, "");
    EXPECT_FALSE(empty.custom_voice.has_value());

    const Qwen3TTSRequest given =
        make_request(text_request({{"instruction", "a deep voice"}}), config_of(Qwen3TTSModelType::voice_design));
    // Comparing the optional with a string also requires it to be set.
    EXPECT_EQ(given.instruction, "a deep voice");
}

TEST(Qwen3TTSRequest, BaseReferenceAudioFromVoiceConditionElseRequest) {
    struct Case {
        std::string name;
        std::optional<float> request_audio;
        std::optional<float> reference_audio;
        std::optional<float> expected;
    };
    // The voice reference takes precedence over the request's own audio: with 0.5 and 0.25 given,
    // 0.25 is used. With neither there is no voice clone input.
    const std::vector<Case> cases{
        {"none", std::nullopt, std::nullopt, std::nullopt},
        {"request audio", 0.5f, std::nullopt, 0.5f},
        {"voice reference", std::nullopt, 0.25f, 0.25f},
        {"voice reference wins", 0.5f, 0.25f, 0.25f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row carries the reference text and the x-vector switch, so the first row shows that
        // these options alone do not make a voice clone.
        TaskRequest request = text_request({{"reference_text", "ref words"}, {"x_vector_only_mode", "yes"}});
        if (c.request_audio) {
            request.audio = audio_of(*c.request_audio);
        }
        // A reference without audio (only a voice id) is no voice-clone input.
        request.voice = runtime::VoiceCondition{runtime::VoiceReference{std::nullopt, "id"}, std::nullopt};
        if (c.reference_audio) {
            request.voice->reference->audio = audio_of(*c.reference_audio);
        }
        const Qwen3TTSRequest result = make_request(request, config_of(Qwen3TTSModelType::base));
        EXPECT_FALSE(result.instruction.has_value());
        EXPECT_FALSE(result.custom_voice.has_value());
        // Fatal, because the checks below dereference voice_clone.
        ASSERT_EQ(result.voice_clone.has_value(), c.expected.has_value());
        if (c.expected) {
            EXPECT_EQ(result.voice_clone->reference_audio.samples, audio_of(*c.expected).samples);
            EXPECT_EQ(result.voice_clone->reference_text, "ref words");
            EXPECT_TRUE(result.voice_clone->x_vector_only_mode);
        }
    }

    // With no voice condition at all, the request's audio is enough for a voice clone. The text
    // then defaults to empty and the x-vector mode to off.
    TaskRequest plain = text_request();
    plain.audio = audio_of(0.5f);
    const Qwen3TTSRequest defaults = make_request(plain, config_of(Qwen3TTSModelType::base));
    ASSERT_TRUE(defaults.voice_clone.has_value());
    EXPECT_EQ(defaults.voice_clone->reference_text, "");
    EXPECT_FALSE(defaults.voice_clone->x_vector_only_mode);
}

}  // namespace
}  // namespace engine::models::qwen3_tts
