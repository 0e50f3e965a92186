/*
 * Builds the tables that let merging work on token ids. The constructor copies the special tokens
 * in cache order, fills the slots for short symbols and hashes the merges into an open-addressing
 * table. Symbols and merges pass the same two-way check of text against id, so the vocabulary's
 * maps and special-token cache must be complete before construction.
 */
#include "engine/tokenizers/bpe_encoding_index.h"

#include <bit>

#include "engine/tokenizers/bpe_vocabulary.h"

namespace llama_tokenizer_vendor {

// Looks up the id of the text, then the text of that id. If two texts map to id 7, only the one
// id_to_token holds under 7 gets it; the other gets -1.
int32_t BpeEncodingIndex::unambiguous_token(const BpeVocabulary& vocab, std::string_view text) {
    const auto it = vocab.token_to_id.find(text);
    if (it == vocab.token_to_id.end() || it->second < 0) return -1;
    const auto data = vocab.id_to_token.find(it->second);
    return data != vocab.id_to_token.end() && data->second.text == text ? it->second : -1;
}

BpeEncodingIndex::BpeEncodingIndex(const BpeVocabulary& vocab)
    : pre_tokenizer_(engine::tokenizers::pre_tokenizer_regex(vocab.pre_type)), short_symbols_(short_symbol_slots, -1) {
    for (const int32_t id : vocab.special_tokens_cache) {
        const TokenData& data = vocab.require_token_data(id);
        special_tokens_.push_back({id, data.attr, data.text});
    }

    for (const auto& [text, id] : vocab.token_to_id) {
        const int slot = short_symbol_slot(text);
        if (slot >= 0) short_symbols_[slot] = unambiguous_token(vocab, text);
    }

    // A key holds its pair as left, NUL, right; a NUL inside a text makes the split ambiguous, so
    // every NUL is tried, as the text lookup of such a pair would find this key too.
    std::vector<std::pair<uint64_t, Merge>> merges;
    for (const auto& [key, rank] : vocab.bpe_ranks) {
        // The key a NUL b NUL c is tried as (a, b NUL c) and as (a NUL b, c).
        for (std::size_t nul = key.find('\0'); nul != std::string::npos; nul = key.find('\0', nul + 1)) {
            const std::string_view left = std::string_view(key).substr(0, nul);
            const std::string_view right = std::string_view(key).substr(nul + 1);
            const int32_t left_id = unambiguous_token(vocab, left);
            const int32_t right_id = unambiguous_token(vocab, right);
            if (left_id < 0 || right_id < 0) continue;
            std::string joined(left);
            joined += right;
            merges.push_back({pair_key(left_id, right_id), Merge{rank, unambiguous_token(vocab, joined)}});
        }
    }

    // At least half the slots stay empty, which ends the probe in find_merge for an absent pair.
    // 50000 merges ask for 100000 slots and get 131072, with shift 47 keeping the top 17 bits of
    // the product.
    const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(16, merges.size() * 2));
    mask_ = capacity - 1;
    shift_ = 64 - std::countr_zero(capacity);
    entries_.assign(capacity, Entry{empty_key, Merge{-1, -1}});
    for (const auto& [key, merge] : merges) {
        std::size_t slot = slot_of(key);
        while (entries_[slot].key != empty_key) slot = (slot + 1) & mask_;
        entries_[slot] = Entry{key, merge};
    }
}

}  // namespace llama_tokenizer_vendor
