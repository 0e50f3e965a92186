#pragma once

// The regular-expression lists of the BPE pre-tokenizer kinds: which list a kind selects, the
// lists themselves, and the expressions the splitter carries out by hand.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace engine::tokenizers {

// Kinds (and pre-types) run from 0 to pre_tokenizer_kind_count - 1.
inline constexpr uint32_t pre_tokenizer_kind_count = 48;

// Expressions that unicode_regex_split recognises byte for byte and splits by hand.
inline constexpr std::string_view word_split_digits3_expr = "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
inline constexpr std::string_view space_prefix_split_expr = "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)";
inline constexpr std::string_view word_split_digits1_expr = "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
inline constexpr std::string_view thousands_lookahead_expr = "\\d{1,3}(?=(?:\\d{3})*\\b)";
inline constexpr std::string_view han_split_expr = "\\p{Han}+";
inline constexpr std::string_view thousands_digits_expr = "\\p{AFMoE_digits}";
inline constexpr std::string_view newline_split_expr = "[^\\n]+|[\\n]+";
// Same splitter as word_split_digits3_expr, written with a case-insensitive group.
inline constexpr std::string_view word_split_digits3_icase_expr =
    "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";

// The ordered expressions of one pre-type and whether pieces are rewritten into byte symbols.
struct PreTokenizerRegex {
    std::vector<std::string> regex_exprs;
    bool byte_encode = true;
};

// Kinds 26, 27 and 28 select pre-types 27, 28 and 26; every other kind its own number.
// Throws std::runtime_error "unknown llama_bpe pre-tokenizer" for a kind above 47.
uint32_t pre_type_for_kind(uint32_t kind);

// Throws std::runtime_error "unknown llama_bpe pre-tokenizer" for a pre-type above 47.
PreTokenizerRegex pre_tokenizer_regex(uint32_t pre_type);

// Whether the tokenizers of a pre-type compose text to NFC before splitting it: the Qwen2
// family's (kind 25, which Qwen3-TTS and CosyVoice3 load) does.
bool pre_type_composes_nfc(uint32_t pre_type);

}  // namespace engine::tokenizers
