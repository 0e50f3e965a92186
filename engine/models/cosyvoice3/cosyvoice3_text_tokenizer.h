#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/models/cosyvoice3/cosyvoice3_assets.h"
#include "engine/tokenizers/llama_bpe_tokenizer_spec.h"

// The texts of one chunk as the language model's two token lists, in the three prompt
// layouts of the family. Immutable after construction; copies share the loaded vocabulary,
// and the encodings may run on several threads at once. Texts are taken as they are: special
// tokens written in any text ("[breath]", "<|endofprompt|>") are matched as single tokens.

namespace engine::models::cosyvoice3 {

struct CosyVoice3TextTokens {
    std::vector<std::int32_t> prompt_text;
    std::vector<std::int32_t> target_text;
};

// The end-of-prompt marker and the system text put before a prompt that lacks the marker.
inline constexpr const char* kEndOfPrompt = "<|endofprompt|>";
inline constexpr std::int32_t kEndOfPromptId = 151646;
inline constexpr const char* kDefaultSystemText = "You are a helpful assistant.";

// The 280 special tokens, ids 151644 ("<|im_start|>") to 151923 ("[ǜ]") without gap, each
// marked special and user-defined.
const std::vector<tokenizers::LlamaBpeAddedToken>& cosyvoice3_special_tokens();

class CosyVoice3TextTokenizer {
public:
    // Loads the bundle's "vocab_json", "merges_txt" and "tokenizer_config" with the special
    // tokens. "CosyVoice3 tokenizer requires assets" for null assets; the bundle's and the BPE
    // loader's errors pass through.
    explicit CosyVoice3TextTokenizer(std::shared_ptr<const CosyVoice3Assets> assets);

    // Prompt: the reference transcript (behind the system text unless it holds the marker);
    // target: the text. "CosyVoice3 zero-shot prompt must contain <|endofprompt|>".
    CosyVoice3TextTokens encode_zero_shot(const std::string& text, const std::string& reference_text) const;
    // No prompt; target: the text behind the system text unless it holds the marker.
    // "CosyVoice3 cross-lingual text must contain <|endofprompt|>".
    CosyVoice3TextTokens encode_cross_lingual(const std::string& text) const;
    // Prompt: "<system text> <instruction><|endofprompt|>" unless the instruction holds the
    // marker; target: the text. "CosyVoice3 instruction must contain <|endofprompt|>".
    CosyVoice3TextTokens encode_instruct(const std::string& text, const std::string& instruction) const;

private:
    struct Impl;
    std::shared_ptr<const Impl> impl_;
};

}  // namespace engine::models::cosyvoice3
