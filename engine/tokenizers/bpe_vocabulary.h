#pragma once

// The in-memory vocabulary of a byte-level BPE tokenizer: token texts and ids, merge ranks,
// the special tokens in matching order and the pre-tokenizer choice.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace llama_tokenizer_vendor {

// Attribute bits of a vocabulary entry; ordinary BPE tokens have none.
namespace token_attr {
inline constexpr uint32_t unknown = 1;
inline constexpr uint32_t control = 2;
inline constexpr uint32_t user_defined = 4;
inline constexpr uint32_t lstrip = 8;  // whitespace directly before a match is dropped
inline constexpr uint32_t rstrip = 16;  // whitespace directly after a match is dropped
inline constexpr uint32_t special_mask = unknown | control | user_defined;
}  // namespace token_attr

constexpr bool is_special_attr(uint32_t attr) noexcept { return (attr & token_attr::special_mask) != 0; }
constexpr bool is_control_attr(uint32_t attr) noexcept { return (attr & token_attr::control) != 0; }

// A merge pair looked up without building its key: the text left, one NUL byte, right.
struct MergePairView {
    std::string_view left;
    std::string_view right;
};

// Hashes a key and a MergePairView of the same bytes alike, so encoding looks merges and
// tokens up by views into the word instead of allocating key strings.
struct VocabularyKeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept;
    std::size_t operator()(MergePairView pair) const noexcept;
};

struct VocabularyKeyEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
    bool operator()(MergePairView pair, std::string_view key) const noexcept;
    bool operator()(std::string_view key, MergePairView pair) const noexcept { return (*this)(pair, key); }
};

using TextToIdMap = std::unordered_map<std::string, int32_t, VocabularyKeyHash, VocabularyKeyEqual>;

class BpeEncodingIndex;

struct TokenData {
    std::string text;  // in the vocabulary's alphabet (byte-level symbols for byte-level vocabularies)
    uint32_t attr = 0;
};

struct BpeVocabulary {
    TextToIdMap token_to_id;
    std::unordered_map<int32_t, TokenData> id_to_token;
    // Key: left text, NUL, right text. A lower rank merges first.
    TextToIdMap bpe_ranks;
    // Ids of every special token, longest text first.
    std::vector<int32_t> special_tokens_cache;
    std::optional<int32_t> pad_token_id;
    uint32_t pre_type = 0;
    bool ignore_merges = false;
    // Whether raw text is composed to NFC before it is split, as the model's own tokenizer does.
    bool compose_nfc = false;
    std::function<std::vector<std::string>(const std::string&)> custom_pre_tokenizer;
    // Derived from all of the above by rebuild_encoding_index once loading is done; encoding
    // builds a temporary one for a vocabulary without it.
    std::shared_ptr<const BpeEncodingIndex> encoding_index;

    // -1 when absent.
    int32_t text_to_token(std::string_view text) const;
    // -1 when absent.
    int32_t find_bpe_rank(std::string_view left, std::string_view right) const;
    // Throws std::runtime_error "llama tokenizer saw unknown token id: <id>".
    const TokenData& require_token_data(int32_t id) const;
};

// Collects every special id and orders it longest text first (equal lengths by id, so the
// order does not depend on the hash map).
void rebuild_special_tokens_cache(BpeVocabulary& vocab);
void rebuild_encoding_index(BpeVocabulary& vocab);

// One merge given as a single string: split at the first space (the right text keeps any
// further spaces); the first occurrence of a pair keeps its rank. Throws std::runtime_error
// "invalid tokenizer merge entry: <entry>" when there is no space.
void add_merge_entry(BpeVocabulary& vocab, std::string_view entry, int32_t rank);
// A merge given as its two texts; the first occurrence of a pair keeps its rank.
void add_merge_pair(BpeVocabulary& vocab, std::string_view left, std::string_view right, int32_t rank);

}  // namespace llama_tokenizer_vendor
