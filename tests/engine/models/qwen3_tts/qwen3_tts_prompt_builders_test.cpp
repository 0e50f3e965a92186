/*
 * Checks the token ids that the voice design and custom voice prompt builders produce, and the
 * messages they give for missing input or too many tokens. The suite loads one tokenizer from a
 * tiny model, and ids_ supplies the ids of the chat template from the same directory. Expected
 * prompts are assembled by hand from these ids and compared with what build_prefill returns. The
 * last test covers the separate check of a text against the talker's memory.
 */
#include "engine/models/qwen3_tts/qwen3_tts_prompt_builders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/engine/models/qwen3_tts/text_tokenizer_test_support.h"

namespace engine::models::qwen3_tts {
namespace {

using testing::ChatTokenIds;
using testing::TinyModelDirectory;

class Qwen3TTSPromptBuilders : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        directory_ = std::make_unique<TinyModelDirectory>("qwen3_prompt_builders");
        // The directory has to exist first, since both the tokenizer and the id table are built
        // from it. Teardown releases them in the reverse order.
        tokenizer_ = std::make_unique<Qwen3TextTokenizer>(load_qwen3_tts_assets(directory_->model_directory()));
        ids_ = std::make_unique<ChatTokenIds>(directory_->model_directory());
    }
    static void TearDownTestSuite() {
        ids_.reset();
        tokenizer_.reset();
        directory_.reset();
    }

    // Leaves custom_voice unset, so the same request also serves as the wrong input for the custom
    // voice builder.
    static Qwen3TTSRequest voice_design_request(const std::string& text, const std::string& instruction) {
        Qwen3TTSRequest request;
        request.text = text;
        request.language = "English";
        request.instruction = instruction;
        return request;
    }
    // The instruction goes inside custom_voice and the top-level one stays unset, which is what
    // makes the voice design builder refuse this request.
    static Qwen3TTSRequest custom_voice_request(const std::string& text, const std::string& speaker,
                                                const std::string& instruction) {
        Qwen3TTSRequest request;
        request.text = text;
        request.language = "Chinese";
        request.custom_voice = Qwen3CustomVoiceInput{speaker, instruction};
        return request;
    }

    // "<|im_start|>assistant\n" + text + "<|im_end|>\n<|im_start|>assistant\n" on the tiny
    // vocabulary.
    static std::vector<std::int32_t> assistant_ids(const std::vector<std::int32_t>& text) {
        const ChatTokenIds& t = *ids_;
        std::vector<std::int32_t> ids{t.start, t.assistant, t.newline};
        ids.insert(ids.end(), text.begin(), text.end());
        // The template adds three ids before the text and five after it, so "hi" with its two ids
        // comes to 10. The last three open the assistant turn that the model continues.
        ids.insert(ids.end(), {t.end, t.newline, t.start, t.assistant, t.newline});
        return ids;
    }
    // A user turn with no assistant turn opened after it: three ids before and two after, so "i"
    // comes to 6.
    static std::vector<std::int32_t> instruct_ids(const std::vector<std::int32_t>& text) {
        const ChatTokenIds& t = *ids_;
        std::vector<std::int32_t> ids{t.start, t.user, t.newline};
        ids.insert(ids.end(), text.begin(), text.end());
        ids.insert(ids.end(), {t.end, t.newline});
        return ids;
    }

    // Declared inline, so these static members need no definition outside the class.
    static inline std::unique_ptr<TinyModelDirectory> directory_;
    static inline std::unique_ptr<Qwen3TextTokenizer> tokenizer_;
    static inline std::unique_ptr<ChatTokenIds> ids_;
};

TEST_F(Qwen3TTSPromptBuilders, VoiceDesignPrefillHoldsTemplateIds) {
    // Limits of 100 are far above the lengths used here and play no part in the result.
    const Qwen3TTSVoiceDesignPromptBuilder builder(*tokenizer_, 100, 100);
    const std::int32_t h = ids_->h;
    const std::int32_t i = ids_->i;

    // The whole struct is compared, so fields not set here are checked against their defaults too.
    Qwen3TalkerPrefill expected;
    expected.model_type = Qwen3TTSModelType::voice_design;
    // Text and instruction use the same two letters in opposite order, so swapping them in the
    // builder would show.
    expected.input_ids = assistant_ids({h, i});
    expected.instruct_ids = instruct_ids({i, h});
    expected.language = "English";
    EXPECT_EQ(builder.build_prefill(voice_design_request("hi", "ih")), expected);

    // An empty instruction leaves the instruction ids empty; an empty text keeps the template.
    expected.input_ids = assistant_ids({});
    expected.instruct_ids.clear();
    EXPECT_EQ(builder.build_prefill(voice_design_request("", "")), expected);
}

TEST_F(Qwen3TTSPromptBuilders, CustomVoicePrefillCarriesSpeaker) {
    const Qwen3TTSCustomVoicePromptBuilder builder(*tokenizer_, 100, 100);
    Qwen3TalkerPrefill expected;
    expected.model_type = Qwen3TTSModelType::custom_voice;
    expected.input_ids = assistant_ids({ids_->h});
    expected.instruct_ids = instruct_ids({ids_->i});
    expected.speaker = "aria";
    expected.language = "Chinese";
    EXPECT_EQ(builder.build_prefill(custom_voice_request("h", "aria", "i")), expected);

    // Without an instruction there is no user turn at all, not a turn with empty content. The
    // speaker and language stay.
    expected.instruct_ids.clear();
    EXPECT_EQ(builder.build_prefill(custom_voice_request("h", "aria", "")), expected);
}

TEST_F(Qwen3TTSPromptBuilders, RefusesMissingInputAndCountsAboveTheLimit) {
    // "hi" in the assistant template is 10 ids; "i" in the instruct template is 6.
    const std::int64_t text_ids = 10;
    const std::int64_t instruction_ids = 6;
    // Returns a closure that does the work later, when the table is run. The limits and the
    // request are captured by value because the parameters are gone by then. The builder is
    // created inside the closure, so an error from its constructor would be reported like one from
    // build_prefill.
    const auto design = [](std::int64_t text_limit, std::int64_t instruction_limit, Qwen3TTSRequest request) {
        return [=] {
            return Qwen3TTSVoiceDesignPromptBuilder(*tokenizer_, text_limit, instruction_limit).build_prefill(request);
        };
    };
    const auto custom = [](std::int64_t text_limit, std::int64_t instruction_limit, Qwen3TTSRequest request) {
        return [=] {
            return Qwen3TTSCustomVoicePromptBuilder(*tokenizer_, text_limit, instruction_limit).build_prefill(request);
        };
    };
    const Qwen3TTSRequest designed = voice_design_request("hi", "i");
    const Qwen3TTSRequest customised = custom_voice_request("hi", "bo", "i");
    // An empty message means the prefill must be built. Limits are inclusive: 10 ids pass a limit
    // of 10 and fail a limit of 9. With both limits at zero the text limit is the one reported. An
    // instruction does not make up for a missing speaker.
    const std::vector<testing::BuildCase> cases{
        {"design at both limits", design(text_ids, instruction_ids, designed), ""},
        {"design text over", design(text_ids - 1, instruction_ids, designed),
         "Qwen3 voice design text token count 10 exceeds limit 9"},
        {"design instruction over", design(text_ids, instruction_ids - 1, designed),
         "Qwen3 voice design instruction token count 6 exceeds limit 5"},
        {"design zero text limit", design(0, instruction_ids, designed),
         "Qwen3 voice design text token limit must be positive"},
        {"design negative instruction limit", design(text_ids, -1, designed),
         "Qwen3 voice design instruction token limit must be positive"},
        // Without an instruction its limit is never looked at.
        {"design empty instruction", design(text_ids, 0, voice_design_request("hi", "")), ""},
        {"design without input", design(100, 100, customised),
         "Qwen3 voice design prefill requires voice design input"},
        {"custom at both limits", custom(text_ids, instruction_ids, customised), ""},
        {"custom text over", custom(text_ids - 1, instruction_ids, customised),
         "Qwen3 custom voice text token count 10 exceeds limit 9"},
        {"custom instruction over", custom(text_ids, instruction_ids - 1, customised),
         "Qwen3 custom voice instruction token count 6 exceeds limit 5"},
        {"custom zero limit", custom(0, 0, customised), "Qwen3 custom voice text token limit must be positive"},
        {"custom without input", custom(100, 100, designed), "Qwen3 custom voice prefill requires custom voice input"},
        {"custom empty speaker with instruction", custom(100, 100, custom_voice_request("hi", "", "calm")),
         "Qwen3 custom voice prefill requires speaker"},
    };
    testing::expect_build_outcomes(cases);
}

// The prompt holds a row per text token at least: "hi" (10 ids) fits in 10 rows, not in 9.
TEST_F(Qwen3TTSPromptBuilders, TextOverTheTalkerMemoryIsRefusedNamingTheLimit) {
    // Only the model type and the number of rows vary. The 4096 MiB limit and the 2048 max_tokens
    // are fixed and reappear in the message.
    const auto check = [](Qwen3TTSModelType type, std::int64_t memory_rows) {
        return [=] { check_qwen3_text_token_limit(*tokenizer_, type, "hi", 4096, memory_rows, 2048); };
    };
    // Zero rows give the ordinary "too long" message and not a separate error. The base type is
    // called "voice clone" in the text.
    const std::vector<testing::BuildCase> cases{
        {"design at the limit", check(Qwen3TTSModelType::voice_design, 10), ""},
        {"design one row short", check(Qwen3TTSModelType::voice_design, 9),
         "Qwen3 voice design text is too long: 10 text tokens with max_tokens 2048 need a talker above the 4096 "
         "MiB limit"},
        {"custom with no rows", check(Qwen3TTSModelType::custom_voice, 0),
         "Qwen3 custom voice text is too long: 10 text tokens with max_tokens 2048 need a talker above the 4096 "
         "MiB limit"},
        {"clone one row short", check(Qwen3TTSModelType::base, 9),
         "Qwen3 voice clone text is too long: 10 text tokens with max_tokens 2048 need a talker above the 4096 "
         "MiB limit"},
    };
    testing::expect_build_outcomes(cases);
}

}  // namespace
}  // namespace engine::models::qwen3_tts
