#pragma once

// The engine's byte-level BPE tokenizer: loaded once from a spec, immutable afterwards, shared
// by reference count and safe to use from several threads at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/tokenizers/bpe_vocabulary.h"
#include "engine/tokenizers/llama_bpe_tokenizer_spec.h"
#include "engine/tokenizers/tokenizer.h"

namespace engine::tokenizers {

// The text with every space byte replaced; an empty replacement returns the text unchanged.
std::string replace_spaces(std::string text, const std::string& replacement);

class LlamaBpeTokenizer final : public ITokenizer {
public:
    // Loads the vocabulary the spec describes; throws on any failure.
    explicit LlamaBpeTokenizer(LlamaBpeTokenizerSpec spec);

    std::string family() const override;
    // A copy of the text and encode(text).
    TokenizedText tokenize(const std::string& text) const override;

    std::vector<int32_t> encode(const std::string& text) const;
    // No beginning or end token is added. parse_special decides only whether unknown and
    // control tokens written in the text are recognised.
    std::vector<int32_t> encode(const std::string& text, bool parse_special) const;
    std::string decode(const std::vector<int32_t>& ids, bool skip_special) const;

    std::optional<int32_t> find_token_id(const std::string& text) const;
    bool contains_token_id(int32_t id) const;
    bool is_special_token_id(int32_t id) const;
    bool is_control_token_id(int32_t id) const;
    std::optional<int32_t> configured_pad_token_id() const;

    const llama_tokenizer_vendor::BpeVocabulary& vocabulary() const;

private:
    struct Impl;
    std::shared_ptr<const Impl> impl_;
};

// The shared tokenizer model families hold, made in one allocation from a copy of the spec.
std::shared_ptr<LlamaBpeTokenizer> load_llama_bpe_tokenizer(const LlamaBpeTokenizerSpec& spec);

}  // namespace engine::tokenizers
