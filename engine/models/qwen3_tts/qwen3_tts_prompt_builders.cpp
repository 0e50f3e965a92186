/*
 * Turns a parsed request into the token lists and voice data the talker starts from, with one
 * builder for each model type. Voice design and custom voice share a helper that tokenizes text
 * and instruction, then add their own type and speaker. Cloning takes two steps: the reference
 * clip is first encoded into a voice prompt, and that prompt is then combined with the text of a
 * request, so one prompt can serve many texts. The free function at the end repeats the text check
 * alone, so that long input can be refused before synthesis begins.
 */
#include "engine/models/qwen3_tts/qwen3_tts_prompt_builders.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/models/qwen3_tts/qwen3_talker_graphs.h"
#include "engine/options/invalid_request_error.h"

namespace engine::models::qwen3_tts {
namespace {

// prefix + what + " token limit must be positive" / " token count N exceeds limit L".
void require_token_limit(std::string_view prefix, std::uint64_t count, std::int64_t limit, std::string_view what) {
    // The prefix constants end in a space, so the parts join directly: a limit of 512 and 513
    // tokens give "Qwen3 voice clone text token count 513 exceeds limit 512".
    const std::string subject = std::string(prefix) + std::string(what);
    // Has to come before the comparison below, which casts the limit to unsigned: a limit of -1
    // would turn into the largest 64-bit value and let every count through. A bad limit is not the
    // caller's doing, hence the plain runtime_error.
    if (limit <= 0) {
        throw std::runtime_error(subject + " token limit must be positive");
    }
    // The text and the instruction are the caller's; a longer one is theirs to shorten.
    if (count > static_cast<std::uint64_t>(limit)) {
        throw runtime::InvalidRequestError(subject + " token count " + std::to_string(count) + " exceeds limit " +
                                           std::to_string(limit));
    }
}

// The text and, when not empty, the instruction: what voice design and custom voice share.
Qwen3TalkerPrefill instructed_prefill(std::string_view prefix, const Qwen3TextTokenizer& tokenizer,
                                      const Qwen3TTSRequest& request, const std::string& instruction,
                                      std::int64_t text_limit, std::int64_t instruction_limit) {
    Qwen3TalkerPrefill prefill;
    prefill.input_ids = tokenizer.encode(tokenizer.build_assistant_prompt(request.text));
    require_token_limit(prefix, prefill.input_ids.size(), text_limit, "text");
    // An empty instruction leaves instruct_ids empty and its limit unchecked. Encoding it anyway
    // would put the tokens of an empty instruction prompt in front of the talker.
    if (!instruction.empty()) {
        prefill.instruct_ids = tokenizer.encode(tokenizer.build_instruct_prompt(instruction));
        require_token_limit(prefix, prefill.instruct_ids.size(), instruction_limit, "instruction");
    }
    // The model type and the speaker are left for the calling builder to set.
    prefill.language = request.language;
    return prefill;
}

constexpr std::string_view kVoiceClone = "Qwen3 voice clone ";
constexpr std::string_view kVoiceDesign = "Qwen3 voice design ";
constexpr std::string_view kCustomVoice = "Qwen3 custom voice ";

}  // namespace

Qwen3TTSVoiceClonePromptBuilder::Qwen3TTSVoiceClonePromptBuilder(
    const Qwen3TextTokenizer& tokenizer, const codecs::Qwen3SpeechTokenizerEncoderRuntime& speech_encoder,
    const Qwen3TTSEcapaTdnnEncoderRuntime& speaker_encoder, std::int64_t token_limit)
    : tokenizer_(tokenizer),
      speech_encoder_(speech_encoder),
      speaker_encoder_(speaker_encoder),
      token_limit_(token_limit) {}

// Runs the costly encoders once for a clip. The result holds nothing of the text to be spoken,
// which is what makes it reusable across chunks and requests.
Qwen3VoiceClonePrompt Qwen3TTSVoiceClonePromptBuilder::build_voice_prompt(const Qwen3VoiceCloneInput& input) const {
    Qwen3VoiceClonePrompt prompt;
    prompt.icl_mode = !input.x_vector_only_mode;
    // Checked first, so refused input leaves both encoders' cached graphs as they were.
    if (prompt.icl_mode && input.reference_text.empty()) {
        throw runtime::InvalidRequestError("Qwen3 voice clone ICL mode requires reference text");
    }
    // Held apart until both encoders have run, so a transcript over the limit is refused before
    // any audio work is done.
    std::vector<std::int32_t> ref_ids;
    if (prompt.icl_mode) {
        ref_ids = tokenizer_.encode(tokenizer_.build_reference_prompt(input.reference_text));
        require_token_limit(kVoiceClone, ref_ids.size(), token_limit_, "reference text");
    }
    // Needed in both modes; ICL mode adds the codes and transcript of the same clip to it.
    prompt.speaker_embedding = speaker_encoder_.encode(input.reference_audio);
    if (prompt.icl_mode) {
        prompt.ref_codes = speech_encoder_.encode(input.reference_audio);
        prompt.ref_ids = std::move(ref_ids);
    }
    return prompt;
}

// Copies out of the prompt and leaves it unchanged, so a cached prompt can be passed in again for
// the next chunk. Only the text and language are taken from the request; its own clone input is
// not read here.
Qwen3TalkerPrefill Qwen3TTSVoiceClonePromptBuilder::build_prefill(const Qwen3TTSRequest& request,
                                                                  const Qwen3VoiceClonePrompt& prompt) const {
    Qwen3TalkerPrefill prefill;
    prefill.model_type = Qwen3TTSModelType::base;
    prefill.input_ids = tokenizer_.encode(tokenizer_.build_assistant_prompt(request.text));
    require_token_limit(kVoiceClone, prefill.input_ids.size(), token_limit_, "text");
    // Without ICL mode these ids are empty and the codes below are absent, as build_voice_prompt
    // left them.
    prefill.ref_ids = prompt.ref_ids;
    prefill.ref_codes = prompt.ref_codes;
    prefill.speaker_embedding = prompt.speaker_embedding;
    prefill.language = request.language;
    prefill.icl_mode = prompt.icl_mode;
    // The two flags are always opposites, both derived from the prompt and not from the request,
    // so they agree with the data that was actually encoded.
    prefill.x_vector_only_mode = !prompt.icl_mode;
    return prefill;
}

Qwen3TTSVoiceDesignPromptBuilder::Qwen3TTSVoiceDesignPromptBuilder(const Qwen3TextTokenizer& tokenizer,
                                                                   std::int64_t text_limit,
                                                                   std::int64_t instruction_limit)
    : tokenizer_(tokenizer), text_limit_(text_limit), instruction_limit_(instruction_limit) {}

Qwen3TalkerPrefill Qwen3TTSVoiceDesignPromptBuilder::build_prefill(const Qwen3TTSRequest& request) const {
    // Tests for a missing field, not for empty text. make_request sets the field for every
    // voice-design model, even to an empty string, so a missing one means the request was made for
    // another model type. An empty instruction passes and yields a prefill without instruction
    // tokens.
    if (!request.instruction) {
        throw std::runtime_error("Qwen3 voice design prefill requires voice design input");
    }
    Qwen3TalkerPrefill prefill =
        instructed_prefill(kVoiceDesign, tokenizer_, request, *request.instruction, text_limit_, instruction_limit_);
    prefill.model_type = Qwen3TTSModelType::voice_design;
    return prefill;
}

Qwen3TTSCustomVoicePromptBuilder::Qwen3TTSCustomVoicePromptBuilder(const Qwen3TextTokenizer& tokenizer,
                                                                   std::int64_t text_limit,
                                                                   std::int64_t instruction_limit)
    : tokenizer_(tokenizer), text_limit_(text_limit), instruction_limit_(instruction_limit) {}

Qwen3TalkerPrefill Qwen3TTSCustomVoicePromptBuilder::build_prefill(const Qwen3TTSRequest& request) const {
    if (!request.custom_voice) {
        throw std::runtime_error("Qwen3 custom voice prefill requires custom voice input");
    }
    // make_request stores an empty speaker when the caller named none, so this is where that
    // omission is reported, before any tokenizing. Whether a named speaker exists is not checked
    // here.
    if (request.custom_voice->speaker.empty()) {
        throw runtime::InvalidRequestError("Qwen3 custom voice prefill requires speaker");
    }
    Qwen3TalkerPrefill prefill = instructed_prefill(kCustomVoice, tokenizer_, request,
                                                    request.custom_voice->instruction, text_limit_, instruction_limit_);
    prefill.model_type = Qwen3TTSModelType::custom_voice;
    prefill.speaker = request.custom_voice->speaker;
    return prefill;
}

void check_qwen3_text_token_limit(const Qwen3TextTokenizer& tokenizer, Qwen3TTSModelType type,
                                  const std::string& text, std::int64_t limit, std::int64_t memory_rows,
                                  std::int64_t max_tokens) {
    // The base model keeps this prefix; the two tests below replace it for the other types.
    std::string_view prefix = kVoiceClone;
    if (type == Qwen3TTSModelType::voice_design) prefix = kVoiceDesign;
    if (type == Qwen3TTSModelType::custom_voice) prefix = kCustomVoice;
    const std::size_t count = tokenizer.encode(tokenizer.build_assistant_prompt(text)).size();
    require_token_limit(prefix, count, limit, "text");
    // Negative row counts are raised to 0 before the unsigned cast. With -5 rows a text of 1 token
    // is refused, whereas a direct cast would give a huge number and accept it.
    if (count > static_cast<std::uint64_t>(std::max<std::int64_t>(memory_rows, 0))) {
        throw runtime::InvalidRequestError(std::string(prefix) + "text is too long: " + std::to_string(count) +
                                           " text tokens with max_tokens " + std::to_string(max_tokens) +
                                           " need a talker above " + qwen3_talker_memory_limit_text());
    }
}

}  // namespace engine::models::qwen3_tts
