#pragma once

// Lookup tables derived from a loaded vocabulary so that encoding merges by token id instead of
// hashing texts: the token of each one- and two-byte symbol (every byte-level symbol among them),
// merges between tokens keyed by their two ids, the special tokens in matching order and the
// pre-tokenizer expressions. The tables only speed encoding up; they give the same ids as the
// text lookups, which remain the path for words they cannot serve.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tokenizers/pre_tokenizer_regex.h"

namespace llama_tokenizer_vendor {

struct BpeVocabulary;

class BpeEncodingIndex {
public:
    explicit BpeEncodingIndex(const BpeVocabulary& vocab);

    struct SpecialToken {
        int32_t id;
        uint32_t attr;
        std::string text;
    };

    struct Merge {
        int32_t rank;
        int32_t merged;  // the token of the joined text; -1 when the joined text is no token
    };

    // In the order of the vocabulary's special-token cache.
    const std::vector<SpecialToken>& special_tokens() const { return special_tokens_; }
    const engine::tokenizers::PreTokenizerRegex& pre_tokenizer() const { return pre_tokenizer_; }

    // The token whose text is exactly the symbol, or -1. Only tokens whose text and id map to
    // each other both ways count, so that an id stands for exactly one text. Symbols longer than
    // two bytes are looked up in the vocabulary the index was built from.
    int32_t symbol_token(const BpeVocabulary& vocab, std::string_view symbol) const {
        const int slot = short_symbol_slot(symbol);
        return slot >= 0 ? short_symbols_[slot] : unambiguous_token(vocab, symbol);
    }

    // The merge of the two tokens' texts, or null when the pair has no rank.
    const Merge* find_merge(int32_t left, int32_t right) const {
        const uint64_t key = pair_key(left, right);
        for (std::size_t slot = slot_of(key);; slot = (slot + 1) & mask_) {
            const Entry& e = entries_[slot];
            if (e.key == key) return &e.merge;
            if (e.key == empty_key) return nullptr;
        }
    }

private:
    struct Entry {
        uint64_t key;
        Merge merge;
    };
    static constexpr uint64_t empty_key = ~uint64_t{0};  // no pair of non-negative int32 ids
    static constexpr std::size_t short_symbol_slots = 256 + 2048;

    static uint64_t pair_key(int32_t left, int32_t right) {
        return (uint64_t{static_cast<uint32_t>(left)} << 32) | static_cast<uint32_t>(right);
    }
    std::size_t slot_of(uint64_t key) const {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
    }
    // Slot of a one-byte symbol, or of a lead byte 0xC0..0xDF with one continuation byte; -1 otherwise.
    static int short_symbol_slot(std::string_view symbol) {
        const auto* s = reinterpret_cast<const uint8_t*>(symbol.data());
        if (symbol.size() == 1) return s[0];
        if (symbol.size() == 2 && (s[0] & 0xE0) == 0xC0 && (s[1] & 0xC0) == 0x80) {
            return 256 + (((s[0] & 0x1F) << 6) | (s[1] & 0x3F));
        }
        return -1;
    }
    static int32_t unambiguous_token(const BpeVocabulary& vocab, std::string_view text);

    std::vector<SpecialToken> special_tokens_;
    engine::tokenizers::PreTokenizerRegex pre_tokenizer_;
    std::vector<int32_t> short_symbols_;
    std::vector<Entry> entries_;
    std::size_t mask_ = 0;
    int shift_ = 0;
};

}  // namespace llama_tokenizer_vendor
