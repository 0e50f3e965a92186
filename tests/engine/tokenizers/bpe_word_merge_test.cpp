/*
 * Tests word-level pair merging in two ways: against a plain reference on random input, and
 * against fixed cases with ids. The merger asks a rule object for ranks and ids, and by_ids tells
 * it which mode applies. After a successful merge the result is read from symbols(), where entries
 * with n equal to 0 are skipped. The random test compares pieces as text with rescan_merge, while
 * the fixed cases compare ids and the returned flag.
 */
#include "engine/tokenizers/bpe_word_merge.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/engine/tokenizers/bpe_fixture.h"

namespace {

using engine::tokenizers::BpePairRank;
using engine::tokenizers::BpeSymbol;
using engine::tokenizers::BpeWordMerge;

using tokenizers_test::rescan_merge;
using Ranks = tokenizers_test::MergeRanks;

// Keeps only a reference to the table, so the Ranks object must outlive the rule. Rank -1 stands
// for a pair that is not in the table, and the id is -1 throughout because this mode works on text
// alone.
struct TextRule {
    static constexpr bool by_ids = false;
    const Ranks& ranks;
    std::int32_t character_id(std::string_view) const { return -1; }
    BpePairRank pair_rank(const BpeSymbol& l, const BpeSymbol& r) const {
        const auto it = ranks.find({std::string(l.text, l.n), std::string(r.text, r.n)});
        return {it == ranks.end() ? -1 : it->second, -1};
    }
};

std::vector<std::string> merged_symbols(const BpeWordMerge& merge) {
    std::vector<std::string> out;
    for (const BpeSymbol& symbol : merge.symbols()) {
        if (symbol.n > 0) out.emplace_back(symbol.text, symbol.n);
    }
    return out;
}

std::vector<std::string> characters_of(const std::string& word) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < word.size();) {
        // Tells two-byte UTF-8 leads from everything else: 0xC3 & 0xE0 is 0xC0, giving 2, while
        // 'a' (0x61) gives 0x60 and so 1. That covers the test alphabet; longer sequences would
        // fall apart into single bytes.
        const std::size_t n = (static_cast<unsigned char>(word[i]) & 0xE0) == 0xC0 ? 2 : 1;
        out.push_back(word.substr(i, n));
        i += n;
    }
    return out;
}

TEST(BpeWordMerge, AgreesWithRescanningEveryPairAfterEachMerge) {
    // A small alphabet (with a two-byte character) and merge tables dense enough that ties,
    // chains of merges and stale candidates occur in nearly every word.
    const std::vector<std::string> alphabet = {"a", "b", "c", "\xC3\xA9"};
    std::mt19937 rng(11);
    for (int table = 0; table < 40; ++table) {
        Ranks ranks;
        std::vector<std::string> pieces = alphabet;
        for (int m = 0; m < 30; ++m) {
            // These references point into pieces, which push_back may reallocate. They stay usable
            // because left + right is built before the vector grows, and both are taken afresh on
            // the next pass.
            const std::string& left = pieces[rng() % pieces.size()];
            const std::string& right = pieces[rng() % pieces.size()];
            // Repeated ranks are allowed on purpose: only the leftmost pair of a rank merges first.
            if (ranks.emplace(std::pair{left, right}, static_cast<std::int32_t>(rng() % 12)).second) {
                pieces.push_back(left + right);
            }
        }
        // One merger serves all 50 words of a table, so state left over from a longer word would
        // show up as a mismatch in a shorter one.
        BpeWordMerge merge;
        TextRule rule{ranks};
        for (int w = 0; w < 50; ++w) {
            std::string word;
            const int length = 1 + static_cast<int>(rng() % 40);
            for (int i = 0; i < length; ++i) word += alphabet[rng() % alphabet.size()];
            ASSERT_TRUE(merge.merge(word, rule));
            EXPECT_EQ(merged_symbols(merge), rescan_merge(characters_of(word), ranks)) << word;
        }
    }
}

// A rule by ids stops at the first character or winning pair without a token.
struct IdRule {
    static constexpr bool by_ids = true;
    std::map<std::string, std::int32_t> ids;
    Ranks ranks;
    std::int32_t character_id(std::string_view c) const {
        const auto it = ids.find(std::string(c));
        return it == ids.end() ? -1 : it->second;
    }
    BpePairRank pair_rank(const BpeSymbol& l, const BpeSymbol& r) const {
        const std::string left(l.text, l.n);
        const std::string right(r.text, r.n);
        const auto it = ranks.find({left, right});
        if (it == ranks.end()) return {};
        // The joined text is looked up like a character: "ab" + "a" has rank 1, but "aba" is not
        // in ids, so the pair wins with id -1 and the merge fails.
        return {it->second, character_id(left + right)};
    }
};

TEST(BpeWordMerge, MergingByIdsStopsWhereATokenIsMissing) {
    const IdRule rule{{{"a", 1}, {"b", 2}, {"ab", 3}}, {{{"a", "b"}, 0}, {{"ab", "a"}, 1}}};
    struct Case {
        std::string word;
        bool merged;
        std::vector<std::int32_t> ids;  // of the surviving symbols, when merged
    };
    const std::vector<Case> cases = {
        {"ab", true, {3}},
        {"abb", true, {3, 2}},
        {"c", false, {}},     // a character without a token
        {"aba", false, {}},   // "ab" + "a" wins but "aba" is no token
        {"", true, {}},
    };
    BpeWordMerge merge;
    IdRule copy = rule;
    for (const Case& c : cases) {
        ASSERT_EQ(merge.merge(c.word, copy), c.merged) << c.word;
        // Symbols are read only after success. The merger is used again after a failure, so the
        // last case also checks that nothing of "aba" survives into the next call.
        if (!c.merged) continue;
        std::vector<std::int32_t> ids;
        for (const BpeSymbol& symbol : merge.symbols()) {
            if (symbol.n > 0) ids.push_back(symbol.id);
        }
        EXPECT_EQ(ids, c.ids) << c.word;
    }
}

}  // namespace
