#include "engine/models/qwen3_tts/qwen3_tts_prompt_builders.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace engine::models::qwen3_tts {
namespace {

// prefix + what + " token limit must be positive" / " token count N exceeds
// limit L".
void require_token_limit(std::string_view prefix, std::uint64_t count,
                         std::int64_t limit, std::string_view what) {
  const std::string subject = std::string(prefix) + std::string(what);
  if (limit <= 0) {
    throw std::runtime_error(subject + " token limit must be positive");
  }
  if (count > static_cast<std::uint64_t>(limit)) {
    throw std::runtime_error(subject + " token count " + std::to_string(count) +
                             " exceeds limit " + std::to_string(limit));
  }
}

// The text and, when not empty, the instruction: what voice design and custom
// voice share.
Qwen3TalkerPrefill instructed_prefill(std::string_view prefix,
                                      const Qwen3TextTokenizer &tokenizer,
                                      const Qwen3TTSRequest &request,
                                      const std::string &instruction,
                                      std::int64_t text_limit,
                                      std::int64_t instruction_limit) {
  Qwen3TalkerPrefill prefill;
  prefill.input_ids =
      tokenizer.encode(tokenizer.build_assistant_prompt(request.text));
  require_token_limit(prefix, prefill.input_ids.size(), text_limit, "text");
  if (!instruction.empty()) {
    prefill.instruct_ids =
        tokenizer.encode(tokenizer.build_instruct_prompt(instruction));
    require_token_limit(prefix, prefill.instruct_ids.size(), instruction_limit,
                        "instruction");
  }
  prefill.language = request.language;
  return prefill;
}

constexpr std::string_view kVoiceDesign = "Qwen3 voice design ";
constexpr std::string_view kCustomVoice = "Qwen3 custom voice ";

} // namespace

Qwen3TTSVoiceDesignPromptBuilder::Qwen3TTSVoiceDesignPromptBuilder(
    const Qwen3TextTokenizer &tokenizer, std::int64_t text_limit,
    std::int64_t instruction_limit)
    : tokenizer_(tokenizer), text_limit_(text_limit),
      instruction_limit_(instruction_limit) {}

Qwen3TalkerPrefill Qwen3TTSVoiceDesignPromptBuilder::build_prefill(
    const Qwen3TTSRequest &request) const {
  if (!request.instruction) {
    throw std::runtime_error(
        "Qwen3 voice design prefill requires voice design input");
  }
  Qwen3TalkerPrefill prefill =
      instructed_prefill(kVoiceDesign, tokenizer_, request,
                         *request.instruction, text_limit_, instruction_limit_);
  prefill.model_type = Qwen3TTSModelType::voice_design;
  return prefill;
}

Qwen3TTSCustomVoicePromptBuilder::Qwen3TTSCustomVoicePromptBuilder(
    const Qwen3TextTokenizer &tokenizer, std::int64_t text_limit,
    std::int64_t instruction_limit)
    : tokenizer_(tokenizer), text_limit_(text_limit),
      instruction_limit_(instruction_limit) {}

Qwen3TalkerPrefill Qwen3TTSCustomVoicePromptBuilder::build_prefill(
    const Qwen3TTSRequest &request) const {
  if (!request.custom_voice) {
    throw std::runtime_error(
        "Qwen3 custom voice prefill requires custom voice input");
  }
  if (request.custom_voice->speaker.empty()) {
    throw std::runtime_error("Qwen3 custom voice prefill requires speaker");
  }
  Qwen3TalkerPrefill prefill = instructed_prefill(
      kCustomVoice, tokenizer_, request, request.custom_voice->instruction,
      text_limit_, instruction_limit_);
  prefill.model_type = Qwen3TTSModelType::custom_voice;
  prefill.speaker = request.custom_voice->speaker;
  return prefill;
}

} // namespace engine::models::qwen3_tts
