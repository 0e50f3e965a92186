#pragma once

// What a model family fills in to load its BPE tokenizer: files, pre-tokenizer kind, added
// tokens and a few switches.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace engine::tokenizers {

// An added token supplied by a model family.
struct LlamaBpeAddedToken {
    std::string content;  // exactly as it may occur in text; must not be empty
    std::optional<int32_t> id;  // absent: the next free id
    bool special = false;
    bool user_defined = false;
    bool unknown = false;
    bool lstrip = false;
    bool rstrip = false;
};

// GGUF token types as GGUF files store them.
namespace gguf_token_type {
inline constexpr int32_t normal = 1;
inline constexpr int32_t unknown = 2;
inline constexpr int32_t control = 3;
inline constexpr int32_t user_defined = 4;
inline constexpr int32_t unused = 5;
inline constexpr int32_t byte = 6;
}  // namespace gguf_token_type

// Token lists as a GGUF model stores them (tokenizer.ggml.tokens, .merges, .token_type); the
// position of a token is its id, the position of a merge its rank. Whoever reads the GGUF file
// fills this record; loading needs nothing else from the file.
struct LlamaBpeGgufVocabulary {
    std::vector<std::string> tokens;
    std::vector<std::string> merges;  // "left right"
    std::vector<int32_t> token_types;
    bool ignore_merges = false;
};

using CustomPreTokenizer = std::function<std::vector<std::string>(const std::string&)>;

struct LlamaBpeTokenizerSpec {
    std::filesystem::path vocab_path;             // vocabulary JSON object; empty: not given
    std::filesystem::path merges_path;            // merges text; empty: not given
    std::filesystem::path tokenizer_config_path;  // empty: not read
    std::optional<std::filesystem::path> tokenizer_json_path;
    uint32_t pre_tokenizer = 18;  // kind 0..47
    std::vector<LlamaBpeAddedToken> added_tokens;  // applied after all files
    std::string space_replacement;  // non-empty: replaces every space byte before encoding
    bool read_ignore_merges = false;  // honour tokenizer.json "model"."ignore_merges"
    std::optional<LlamaBpeGgufVocabulary> gguf_vocabulary;  // when present, the source of tokens and merges
    CustomPreTokenizer custom_pre_tokenizer;  // when set, replaces the expression split
};

}  // namespace engine::tokenizers
