/*
 * Wraps text in the chat markup of the talker and turns strings into token ids with a BPE
 * tokenizer loaded once from the bundle's files. The build functions only concatenate strings; a
 * caller passes their result to encode() to get ids.
 */
#include "engine/models/qwen3_tts/qwen3_text_tokenizer.h"

#include <stdexcept>
#include <utility>

#include "engine/tokenizers/llama_bpe_tokenizer.h"

namespace engine::models::qwen3_tts {
namespace {

// The pre-tokenizer of the Qwen2 vocabulary family.
constexpr std::uint32_t kQwen2PreTokenizer = 25;

constexpr const char* kAssistantTurn = "<|im_start|>assistant\n";
constexpr const char* kUserTurn = "<|im_start|>user\n";
constexpr const char* kTurnEnd = "<|im_end|>\n";

}  // namespace

struct Qwen3TextTokenizer::Impl {
    std::shared_ptr<const tokenizers::LlamaBpeTokenizer> tokenizer;
};

// assets is used only while loading; afterwards the object holds just the tokenizer.
Qwen3TextTokenizer::Qwen3TextTokenizer(std::shared_ptr<const Qwen3TTSAssets> assets) {
    if (!assets) {
        throw std::runtime_error("Qwen3 text tokenizer requires assets");
    }
    tokenizers::LlamaBpeTokenizerSpec spec;
    spec.vocab_path = assets->bundle.require_file("vocab");
    spec.merges_path = assets->bundle.require_file("merges");
    spec.tokenizer_config_path = assets->bundle.require_file("tokenizer_config");
    spec.pre_tokenizer = kQwen2PreTokenizer;
    impl_ = std::make_shared<const Impl>(Impl{tokenizers::load_llama_bpe_tokenizer(spec)});
}

std::string Qwen3TextTokenizer::build_assistant_prompt(const std::string& text) const {
    // Evaluated from the left, so each + has a std::string operand; two of the constants alone
    // could not be added.
    return kAssistantTurn + text + kTurnEnd + kAssistantTurn;
}

std::string Qwen3TextTokenizer::build_reference_prompt(const std::string& text) const {
    // Equals the assistant prompt without its final opening marker, so no turn is left open.
    return kAssistantTurn + text + kTurnEnd;
}

std::string Qwen3TextTokenizer::build_instruct_prompt(const std::string& text) const {
    return kUserTurn + text + kTurnEnd;
}

std::vector<std::int32_t> Qwen3TextTokenizer::encode(const std::string& text) const {
    return impl_->tokenizer->encode(text);
}

}  // namespace engine::models::qwen3_tts
