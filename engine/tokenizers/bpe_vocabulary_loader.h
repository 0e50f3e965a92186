#pragma once

#include "engine/tokenizers/bpe_vocabulary.h"
#include "engine/tokenizers/llama_bpe_tokenizer_spec.h"

namespace llama_tokenizer_vendor {

// Builds the vocabulary a spec describes: pre-type, main source (GGUF token lists, a
// tokenizer.json, or a vocabulary JSON with a merges text), added tokens of tokenizer.json
// and tokenizer_config, the spec's own added tokens, and the special-token cache.
// Every failure throws; JSON reading errors are those of engine::io::json.
BpeVocabulary load_bpe_vocabulary(const engine::tokenizers::LlamaBpeTokenizerSpec& spec);

}  // namespace llama_tokenizer_vendor
