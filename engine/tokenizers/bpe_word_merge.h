#pragma once

// Merging the characters of one word into BPE symbols, lowest merge rank first and the leftmost
// pair among equal ranks. Candidate pairs wait in a heap over a linked list of symbols; a merge
// queues only the two pairs it creates, and stale candidates are dropped when they come out, so
// a word of n characters costs O(n log n) rather than a rescan of every pair per merge. Every
// BPE of the engine merges through this one loop; a tokenizer supplies the rule that ranks a pair.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "engine/tokenizers/unicode.h"

namespace engine::tokenizers {

struct BpeSymbol {
    std::int32_t prev;
    std::int32_t next;
    const char* text;  // into the word; merging only lengthens the left symbol
    std::size_t n;     // 0 once merged into the left neighbour
    std::int32_t id;   // the symbol's token, for a rule that merges by ids; -1 otherwise
};

// What a rule says about two neighbouring symbols: the pair's rank (negative: the pair does not
// merge) and, for a rule that merges by ids, the token of the joined text (negative: none).
struct BpePairRank {
    std::int32_t rank = -1;
    std::int32_t merged = -1;
};

// A rule is a class with
//   static constexpr bool by_ids;
//   std::int32_t character_id(std::string_view character);   // read only when by_ids
//   BpePairRank pair_rank(const BpeSymbol& left, const BpeSymbol& right);
// When by_ids is set, a character or a winning pair without a token ends the merge early and
// merge() returns false, so the caller can merge that word again by texts.
class BpeWordMerge {
public:
    // Cuts the word into characters by their UTF-8 lead byte (a character running past the end is
    // cut short) and merges them. The symbols point into `word`, which must outlive them.
    template <typename Rule>
    bool merge(std::string_view word, Rule& rule) {
        // Pair lengths are queued in 32 bits.
        if (word.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("BPE word is too long");
        symbols_.clear();
        queue_.clear();
        for (std::size_t offset = 0; offset < word.size();) {
            const std::size_t n = std::min(unicode_len_utf8(word[offset]), word.size() - offset);
            const auto index = static_cast<std::int32_t>(symbols_.size());
            std::int32_t id = -1;
            if constexpr (Rule::by_ids) {
                id = rule.character_id(word.substr(offset, n));
                if (id < 0) return false;
            }
            symbols_.push_back(
                {index - 1, offset + n == word.size() ? -1 : index + 1, word.data() + offset, n, id});
            offset += n;
        }
        for (std::int32_t i = 1; i < static_cast<std::int32_t>(symbols_.size()); ++i) queue_pair(i - 1, i, rule);

        while (!queue_.empty()) {
            std::pop_heap(queue_.begin(), queue_.end(), Candidate::later);
            const Candidate candidate = queue_.back();
            queue_.pop_back();
            BpeSymbol& left = symbols_[candidate.left];
            // A symbol only grows or drops to 0, and only by taking in its right neighbour, so the
            // left symbol's neighbour is still the one queued exactly when the two lengths still add
            // up to the queued pair's (had the neighbour been taken in, the left one would be longer).
            if (left.n == 0 || left.next == -1) continue;
            BpeSymbol& right = symbols_[left.next];
            if (left.n + right.n != candidate.n) continue;
            if constexpr (Rule::by_ids) {
                if (candidate.merged < 0) return false;
                left.id = candidate.merged;
            }
            left.n += right.n;
            right.n = 0;
            left.next = right.next;
            if (right.next != -1) symbols_[right.next].prev = candidate.left;
            queue_pair(left.prev, candidate.left, rule);
            queue_pair(candidate.left, left.next, rule);
        }
        return true;
    }

    // In word order; a symbol with n == 0 was merged into its left neighbour.
    const std::vector<BpeSymbol>& symbols() const { return symbols_; }

private:
    // Sixteen bytes: a long word's heap is walked with few cache misses. The right symbol is the
    // left one's neighbour when it comes out (see merge).
    struct Candidate {
        std::int32_t left;
        std::uint32_t n;  // bytes of both symbols when queued
        std::int32_t rank;
        std::int32_t merged;

        // Heap order: lowest rank on top, among equal ranks the lowest left index.
        static bool later(const Candidate& a, const Candidate& b) noexcept {
            return a.rank > b.rank || (a.rank == b.rank && a.left > b.left);
        }
    };

    template <typename Rule>
    void queue_pair(std::int32_t left, std::int32_t right, Rule& rule) {
        if (left == -1 || right == -1) return;
        const BpeSymbol& l = symbols_[left];
        const BpeSymbol& r = symbols_[right];
        const BpePairRank found = rule.pair_rank(l, r);
        if (found.rank < 0) return;
        queue_.push_back({left, static_cast<std::uint32_t>(l.n + r.n), found.rank, found.merged});
        std::push_heap(queue_.begin(), queue_.end(), Candidate::later);
    }

    std::vector<BpeSymbol> symbols_;
    std::vector<Candidate> queue_;  // a heap under Candidate::later
};

}  // namespace engine::tokenizers
