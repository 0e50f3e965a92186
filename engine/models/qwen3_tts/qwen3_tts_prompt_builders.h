#pragma once

#include <cstdint>

#include "engine/models/qwen3_tts/qwen3_talker_prefill.h"
#include "engine/models/qwen3_tts/qwen3_text_tokenizer.h"
#include "engine/models/qwen3_tts/qwen3_tts_request.h"

// Per model type, a request turned into the talker's prefill: the tokenized
// assistant prompt of the text and, where the type has one, the tokenized
// instruction. Every token count is checked against a positive limit; a count
// equal to the limit passes. Builders borrow the session's tokenizer, which
// must outlive them. Failures are std::runtime_error; a prefill is returned
// only when complete.

namespace engine::models::qwen3_tts {

class Qwen3TTSVoiceDesignPromptBuilder {
public:
  Qwen3TTSVoiceDesignPromptBuilder(const Qwen3TextTokenizer &tokenizer,
                                   std::int64_t text_limit,
                                   std::int64_t instruction_limit);

  // "Qwen3 voice design prefill requires voice design input" without an
  // instruction field.
  Qwen3TalkerPrefill build_prefill(const Qwen3TTSRequest &request) const;

private:
  const Qwen3TextTokenizer &tokenizer_;
  std::int64_t text_limit_;
  std::int64_t instruction_limit_;
};

class Qwen3TTSCustomVoicePromptBuilder {
public:
  Qwen3TTSCustomVoicePromptBuilder(const Qwen3TextTokenizer &tokenizer,
                                   std::int64_t text_limit,
                                   std::int64_t instruction_limit);

  // "Qwen3 custom voice prefill requires custom voice input" without the
  // custom-voice field, "Qwen3 custom voice prefill requires speaker" with an
  // empty speaker.
  Qwen3TalkerPrefill build_prefill(const Qwen3TTSRequest &request) const;

private:
  const Qwen3TextTokenizer &tokenizer_;
  std::int64_t text_limit_;
  std::int64_t instruction_limit_;
};

} // namespace engine::models::qwen3_tts
