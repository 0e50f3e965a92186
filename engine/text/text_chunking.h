#pragma once

// Cutting a long request text into chunks of at most a budget of code points, by one of four
// modes, and reading the request options that override budget and mode.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace engine::text {

enum class TextChunkMode : int32_t {
    default_mode = 0,  // "default": word budget; also every value other than 1, 2 and 3
    tag_aware = 1,     // tags and sentences kept whole, a leading parenthesised tag repeated
    japanese = 2,      // code-point windows cut at sentence or clause punctuation
    endline = 3,       // pieces end where a sentence ends a line
};

// "default", "tag_aware", "japanese", "endline"; "unknown" for any other value.
std::string_view text_chunk_mode_name(TextChunkMode mode);

// The chunks in text order, each trimmed of ASCII whitespace and never empty; an empty or
// all-blank text gives none. Throws std::runtime_error "text chunk budget must be positive" for
// a budget below 1, and InvalidRequestError "<context> contains invalid UTF-8" (or "... truncated
// UTF-8", "... invalid UTF-8 continuation byte") for malformed text: the text is the caller's.
std::vector<std::string> split_text_chunks(std::string_view text, int64_t budget, TextChunkMode mode);
std::vector<std::string> split_text_chunks(std::string_view text, int64_t budget);

// Code points of UTF-8 text whose lead and continuation bytes are well formed; overlong forms,
// surrogates and values above U+10FFFF count like any code point. context names the text in
// error messages.
std::size_t utf8_codepoint_count(std::string_view text, std::string_view context);

// The two overrides throw InvalidRequestError naming the key for a value they cannot take.
// "text_chunk_size" (alias "chunk_size"): a positive decimal integer; nothing when absent.
std::optional<int64_t> parse_text_chunk_size_override(const std::unordered_map<std::string, std::string>& options);
// "text_chunk_mode" (alias "chunk_mode"): default or word_budget, tag_aware (tag-aware, tagaware),
// japanese (ja), endline; compared exactly; nothing when absent.
std::optional<TextChunkMode> parse_text_chunk_mode_override(
    const std::unordered_map<std::string, std::string>& options);

}  // namespace engine::text
