/*
 * Hashes and compares vocabulary keys, looks tokens and merges up by view, and fills the merge
 * table and the derived data. A merge is stored under one string key but searched as a pair of
 * views, which works only while the hash, the comparison and the key built in add_merge_pair agree
 * on the same bytes. The special-token cache has to be rebuilt before the encoding index, which
 * copies it.
 */
#include "engine/tokenizers/bpe_vocabulary.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "engine/tokenizers/bpe_encoding_index.h"

namespace llama_tokenizer_vendor {
namespace {

// FNV-1a runs byte by byte, so a pair hashes without being concatenated first.
constexpr uint64_t fnv_offset = 14695981039346656037ull;
constexpr uint64_t fnv_prime = 1099511628211ull;

// Takes and returns the running state, so hashing "ab" and then "c" from its result equals hashing
// "abc" in one go.
inline uint64_t fnv_bytes(uint64_t h, std::string_view text) noexcept {
    for (const char c : text) {
        h = (h ^ static_cast<uint8_t>(c)) * fnv_prime;
    }
    return h;
}

}  // namespace

std::size_t VocabularyKeyHash::operator()(std::string_view text) const noexcept {
    return static_cast<std::size_t>(fnv_bytes(fnv_offset, text));
}

std::size_t VocabularyKeyHash::operator()(MergePairView pair) const noexcept {
    uint64_t h = fnv_bytes(fnv_offset, pair.left);
    // The step for the NUL separator: the xor changes nothing, but the multiplication must happen,
    // or the pair would hash unlike its stored key and never be found.
    h = (h ^ 0u) * fnv_prime;
    return static_cast<std::size_t>(fnv_bytes(h, pair.right));
}

bool VocabularyKeyEqual::operator()(MergePairView pair, std::string_view key) const noexcept {
    const std::size_t l = pair.left.size();
    // The size test comes first and keeps key[l] and both comparisons in bounds. For "ab" and "c"
    // the key has 4 bytes with the NUL at index 2.
    return key.size() == l + 1 + pair.right.size() && key[l] == '\0' &&
           std::memcmp(key.data(), pair.left.data(), l) == 0 &&
           std::memcmp(key.data() + l + 1, pair.right.data(), pair.right.size()) == 0;
}

int32_t BpeVocabulary::text_to_token(std::string_view text) const {
    const auto it = token_to_id.find(text);
    return it == token_to_id.end() ? -1 : it->second;
}

int32_t BpeVocabulary::find_bpe_rank(std::string_view left, std::string_view right) const {
    const auto it = bpe_ranks.find(MergePairView{left, right});
    return it == bpe_ranks.end() ? -1 : it->second;
}

// The reference points into id_to_token and lasts until that entry is erased.
const TokenData& BpeVocabulary::require_token_data(int32_t id) const {
    const auto it = id_to_token.find(id);
    if (it == id_to_token.end()) {
        throw std::runtime_error("llama tokenizer saw unknown token id: " + std::to_string(id));
    }
    return it->second;
}

void rebuild_special_tokens_cache(BpeVocabulary& vocab) {
    std::vector<std::pair<std::size_t, int32_t>> by_length;  // text length, id
    for (const auto& [id, data] : vocab.id_to_token) {
        if (is_special_attr(data.attr)) by_length.emplace_back(data.text.size(), id);
    }
    // Partitioning follows this order, so a long special token is cut out before a shorter one
    // contained in it can split it.
    std::sort(by_length.begin(), by_length.end(),
              [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
    vocab.special_tokens_cache.clear();
    for (const auto& [length, id] : by_length) vocab.special_tokens_cache.push_back(id);
}

void rebuild_encoding_index(BpeVocabulary& vocab) {
    // The index is a snapshot: later changes to the vocabulary do not reach it until this runs
    // again. If construction throws, the previous index stays in place.
    vocab.encoding_index = std::make_shared<const BpeEncodingIndex>(vocab);
}

void add_merge_pair(BpeVocabulary& vocab, std::string_view left, std::string_view right, int32_t rank) {
    // A repeated pair is found through views, before a key is allocated for it.
    if (vocab.bpe_ranks.find(MergePairView{left, right}) != vocab.bpe_ranks.end()) return;
    std::string key;
    key.reserve(left.size() + 1 + right.size());
    key.append(left).push_back('\0');
    key.append(right);
    vocab.bpe_ranks.emplace(std::move(key), rank);
}

void add_merge_entry(BpeVocabulary& vocab, std::string_view entry, int32_t rank) {
    const std::size_t space = entry.find(' ');
    if (space == std::string_view::npos) {
        throw std::runtime_error("invalid tokenizer merge entry: " + std::string(entry));
    }
    // "a b c" becomes the pair "a" and "b c"; an entry that starts with a space gets an empty left
    // text.
    add_merge_pair(vocab, entry.substr(0, space), entry.substr(space + 1), rank);
}

}  // namespace llama_tokenizer_vendor
