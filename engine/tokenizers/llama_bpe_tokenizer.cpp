/*
 * Puts the tokenizer interface over a vocabulary that is loaded once in the constructor. Text to
 * encode first has its spaces replaced, if the spec asks for it, and then goes to the BPE encoder;
 * decoding hands the ids straight to the decoder. The token queries are plain lookups in the
 * vocabulary's two maps, and nothing changes after construction.
 */
#include "engine/tokenizers/llama_bpe_tokenizer.h"

#include <utility>

#include "engine/tokenizers/bpe_encoding.h"
#include "engine/tokenizers/bpe_vocabulary_loader.h"

namespace engine::tokenizers {

// Held through a pointer to const, so copies of a tokenizer share one vocabulary and none of them
// can alter it.
struct LlamaBpeTokenizer::Impl {
    explicit Impl(const LlamaBpeTokenizerSpec& spec)
        : vocab(llama_tokenizer_vendor::load_bpe_vocabulary(spec)), space_replacement(spec.space_replacement) {}

    llama_tokenizer_vendor::BpeVocabulary vocab;
    std::string space_replacement;
};

// Works byte by byte, which is sound for UTF-8 because the space byte never occurs inside a
// multi-byte character. With "__" as replacement, "a b" becomes "a__b".
std::string replace_spaces(std::string text, const std::string& replacement) {
    if (replacement.empty()) return text;
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        if (c == ' ') {
            result += replacement;
        } else {
            result.push_back(c);
        }
    }
    return result;
}

LlamaBpeTokenizer::LlamaBpeTokenizer(LlamaBpeTokenizerSpec spec) : impl_(std::make_shared<const Impl>(spec)) {}

std::string LlamaBpeTokenizer::family() const { return "llama_bpe"; }

TokenizedText LlamaBpeTokenizer::tokenize(const std::string& text) const { return {text, encode(text)}; }

std::vector<int32_t> LlamaBpeTokenizer::encode(const std::string& text) const { return encode(text, true); }

std::vector<int32_t> LlamaBpeTokenizer::encode(const std::string& text, bool parse_special) const {
    if (impl_->space_replacement.empty()) {  // spares the copy
        return llama_tokenizer_vendor::tokenize_bpe(impl_->vocab, text, parse_special);
    }
    return llama_tokenizer_vendor::tokenize_bpe(impl_->vocab, replace_spaces(text, impl_->space_replacement),
                                                parse_special);
}

std::string LlamaBpeTokenizer::decode(const std::vector<int32_t>& ids, bool skip_special) const {
    return llama_tokenizer_vendor::decode_bpe(impl_->vocab, ids, skip_special);
}

// Looks the text up exactly as given, with no space replacement, so a caller must spell the token
// as the vocabulary stores it.
std::optional<int32_t> LlamaBpeTokenizer::find_token_id(const std::string& text) const {
    const auto it = impl_->vocab.token_to_id.find(text);
    if (it == impl_->vocab.token_to_id.end()) return std::nullopt;
    return it->second;
}

bool LlamaBpeTokenizer::contains_token_id(int32_t id) const { return impl_->vocab.id_to_token.count(id) != 0; }

// An id outside the vocabulary answers false rather than throwing.
bool LlamaBpeTokenizer::is_special_token_id(int32_t id) const {
    const auto it = impl_->vocab.id_to_token.find(id);
    return it != impl_->vocab.id_to_token.end() && llama_tokenizer_vendor::is_special_attr(it->second.attr);
}

bool LlamaBpeTokenizer::is_control_token_id(int32_t id) const {
    const auto it = impl_->vocab.id_to_token.find(id);
    return it != impl_->vocab.id_to_token.end() && llama_tokenizer_vendor::is_control_attr(it->second.attr);
}

std::optional<int32_t> LlamaBpeTokenizer::configured_pad_token_id() const { return impl_->vocab.pad_token_id; }

const llama_tokenizer_vendor::BpeVocabulary& LlamaBpeTokenizer::vocabulary() const { return impl_->vocab; }

std::shared_ptr<LlamaBpeTokenizer> load_llama_bpe_tokenizer(const LlamaBpeTokenizerSpec& spec) {
    return std::make_shared<LlamaBpeTokenizer>(spec);
}

}  // namespace engine::tokenizers
