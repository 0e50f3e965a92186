#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/codecs/qwen3_speech_codes.h"
#include "engine/codecs/qwen3_speech_tokenizer_encoder.h"
#include "engine/models/qwen3_tts/qwen3_speaker_encoder.h"
#include "engine/models/qwen3_tts/qwen3_talker_prefill.h"
#include "engine/models/qwen3_tts/qwen3_text_tokenizer.h"
#include "engine/models/qwen3_tts/qwen3_tts_request.h"

// Per model type, a request turned into the talker's prefill: the tokenized assistant prompt of the
// text and, where the type has one, the tokenized instruction. Every token count is checked against
// a positive limit; a count equal to the limit passes. Builders borrow the session's tokenizer,
// which must outlive them. Failures are std::runtime_error, and InvalidRequestError for what
// the caller sent (a text or instruction over its limit, a clone without its transcript, a
// custom voice without a speaker); a prefill is returned only when complete.

namespace engine::models::qwen3_tts {

// What voice cloning needs from one reference clip; the voice-prompt cache keeps it.
struct Qwen3VoiceClonePrompt {
    Qwen3SpeakerEmbedding speaker_embedding;
    std::optional<codecs::Qwen3SpeechCodes> ref_codes;  // ICL mode only
    std::vector<std::int32_t> ref_ids;                  // ICL mode only: the reference-transcript prompt
    bool icl_mode = false;
};

// Borrows the session's tokenizer and both encoders, which must outlive it.
class Qwen3TTSVoiceClonePromptBuilder {
public:
    Qwen3TTSVoiceClonePromptBuilder(const Qwen3TextTokenizer& tokenizer,
                                    const codecs::Qwen3SpeechTokenizerEncoderRuntime& speech_encoder,
                                    const Qwen3TTSEcapaTdnnEncoderRuntime& speaker_encoder, std::int64_t token_limit);

    // The speaker embedding, and in ICL mode (unless the input asks for the embedding only) the
    // reference codes and the tokenized transcript. An ICL input without transcript fails with
    // "Qwen3 voice clone ICL mode requires reference text" before either encoder runs.
    Qwen3VoiceClonePrompt build_voice_prompt(const Qwen3VoiceCloneInput& input) const;
    Qwen3TalkerPrefill build_prefill(const Qwen3TTSRequest& request, const Qwen3VoiceClonePrompt& prompt) const;

private:
    const Qwen3TextTokenizer& tokenizer_;
    const codecs::Qwen3SpeechTokenizerEncoderRuntime& speech_encoder_;
    const Qwen3TTSEcapaTdnnEncoderRuntime& speaker_encoder_;
    std::int64_t token_limit_;
};

class Qwen3TTSVoiceDesignPromptBuilder {
public:
    Qwen3TTSVoiceDesignPromptBuilder(const Qwen3TextTokenizer& tokenizer, std::int64_t text_limit,
                                     std::int64_t instruction_limit);

    // "Qwen3 voice design prefill requires voice design input" without an instruction field.
    Qwen3TalkerPrefill build_prefill(const Qwen3TTSRequest& request) const;

private:
    const Qwen3TextTokenizer& tokenizer_;
    std::int64_t text_limit_;
    std::int64_t instruction_limit_;
};

class Qwen3TTSCustomVoicePromptBuilder {
public:
    Qwen3TTSCustomVoicePromptBuilder(const Qwen3TextTokenizer& tokenizer, std::int64_t text_limit,
                                     std::int64_t instruction_limit);

    // "Qwen3 custom voice prefill requires custom voice input" without the custom-voice field,
    // "Qwen3 custom voice prefill requires speaker" with an empty speaker.
    Qwen3TalkerPrefill build_prefill(const Qwen3TTSRequest& request) const;

private:
    const Qwen3TextTokenizer& tokenizer_;
    std::int64_t text_limit_;
    std::int64_t instruction_limit_;
};

// The check every builder makes of the text's assistant prompt, with the model type's message
// prefix, for a caller that checks every chunk before the first one runs. The prompt has at least
// a row per token, so a text of more tokens than `memory_rows` (qwen3_talker_max_prompt_rows for
// the request's max_tokens) is refused as "... text is too long: N text tokens with max_tokens M
// need a talker above the 4096 MiB limit".
void check_qwen3_text_token_limit(const Qwen3TextTokenizer& tokenizer, Qwen3TTSModelType type,
                                  const std::string& text, std::int64_t limit, std::int64_t memory_rows,
                                  std::int64_t max_tokens);

}  // namespace engine::models::qwen3_tts
