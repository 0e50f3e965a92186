#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace model_writers {

// A tiny byte-level BPE: the 256 byte symbols (ids 0..255, in byte order), merges that make
// every listed word one token, then added tokens with the ids after the vocabulary.
struct ByteLevelBpe {
    std::vector<std::string> words;         // each becomes a single token
    std::vector<std::string> added_tokens;  // special tokens, matched before BPE
};

struct ByteLevelBpeFiles {
    std::int64_t vocabulary_size = 0;           // byte symbols and merged tokens
    std::vector<std::int64_t> added_token_ids;  // one per added token, in order
    std::int64_t total_size = 0;                // vocabulary and added tokens
};

// The printable stand-in of a byte in byte-level vocabularies ("\n" is "Ċ").
std::string byte_level_symbol(unsigned char byte);

// Writes vocab.json and merges.txt into the directory and returns the ids; the added tokens go
// into tokenizer_config.json by the caller (see added_tokens_decoder_json).
ByteLevelBpeFiles write_byte_level_bpe(const std::filesystem::path& directory, const ByteLevelBpe& bpe);

// The "added_tokens_decoder" object of a tokenizer_config.json, as JSON text.
std::string added_tokens_decoder_json(const ByteLevelBpe& bpe, const ByteLevelBpeFiles& files);

}  // namespace model_writers
