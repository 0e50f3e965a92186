#pragma once

// Encoding text into token ids (special-token partition, pre-tokenizer split, byte-level BPE
// merging, byte fallback) and decoding ids back into text.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/tokenizers/bpe_vocabulary.h"

namespace llama_tokenizer_vendor {

// The ids of the text; no beginning or end token is added. parse_special decides only whether
// unknown and control tokens written in the text are recognised; other special tokens always are.
std::vector<int32_t> tokenize_bpe(const BpeVocabulary& vocab, const std::string& text, bool parse_special);

// Throws std::runtime_error "llama tokenizer saw unknown token id: <id>" for an id the
// vocabulary lacks.
std::string decode_bpe(const BpeVocabulary& vocab, const std::vector<int32_t>& ids, bool skip_special);

}  // namespace llama_tokenizer_vendor
