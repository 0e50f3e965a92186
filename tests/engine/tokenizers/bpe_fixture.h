#pragma once

// Small vocabularies written by the tests: byte-level token lists built from merge lists, and
// the vocab.json, merges.txt, tokenizer.json and tokenizer_config.json files that hold them.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/io/json.h"
#include "engine/tokenizers/unicode.h"
#include "engine/tokenizers/llama_bpe_tokenizer_spec.h"
#include "tests/engine/io/scratch_directory.h"

namespace tokenizers_test {

// Each byte of the raw text as its byte-level symbol.
inline std::string byte_symbols(std::string_view raw) {
    std::string symbols;
    for (const char c : raw) symbols += unicode_byte_to_utf8(static_cast<uint8_t>(c));
    return symbols;
}

using TokenList = std::vector<std::pair<std::string, int32_t>>;
using MergeRanks = std::map<std::pair<std::string, std::string>, int>;

// The textbook merge of one word's symbols: scan every neighbouring pair, merge the one of lowest
// rank (the leftmost among equal ranks), and scan again until no pair has a rank.
inline std::vector<std::string> rescan_merge(std::vector<std::string> symbols, const MergeRanks& ranks) {
    for (;;) {
        std::size_t best = symbols.size();
        int best_rank = 0;
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            const auto it = ranks.find({symbols[i], symbols[i + 1]});
            if (it != ranks.end() && (best == symbols.size() || it->second < best_rank)) {
                best = i;
                best_rank = it->second;
            }
        }
        if (best == symbols.size()) return symbols;
        symbols[best] += symbols[best + 1];
        symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    }
}

// A vocabulary JSON object of the tokens, in the given order.
inline std::string vocab_json(const TokenList& tokens) {
    std::string json = "{";
    for (const auto& [text, id] : tokens) {
        if (json.size() > 1) json += ",";
        json += engine::io::json::stringify_string(text) + ":" + std::to_string(id);
    }
    return json + "}";
}

// A byte-complete vocabulary: the 256 byte symbols under ids 0..255 (id = byte value), then the
// result of each merge, in merge order. Merges are given on raw text.
struct ByteLevelVocabulary {
    TokenList tokens;
    std::vector<std::string> merges;  // "left right" in byte symbols
};

inline ByteLevelVocabulary byte_level_vocabulary(const std::vector<std::pair<std::string, std::string>>& raw_merges) {
    ByteLevelVocabulary v;
    std::set<std::string> known;
    for (int b = 0; b < 256; ++b) {
        v.tokens.emplace_back(unicode_byte_to_utf8(static_cast<uint8_t>(b)), b);
        known.insert(v.tokens.back().first);
    }
    for (const auto& [left, right] : raw_merges) {
        v.merges.push_back(byte_symbols(left) + " " + byte_symbols(right));
        const std::string result = byte_symbols(left + right);
        if (known.insert(result).second) v.tokens.emplace_back(result, static_cast<int32_t>(v.tokens.size()));
    }
    return v;
}

inline std::string merges_text(const std::vector<std::string>& merges) {
    std::string text = "#version: 0.2\n";
    for (const std::string& merge : merges) text += merge + "\n";
    return text;
}

// A scratch directory with helpers that write tokenizer files into it.
class BpeFilesTest : public io_test::ScratchDirectoryTest {
protected:
    // vocab.json and merges.txt of the vocabulary, and a spec of the given kind naming them.
    engine::tokenizers::LlamaBpeTokenizerSpec write_vocab_and_merges(const ByteLevelVocabulary& v,
                                                                     uint32_t kind = 25) const {
        engine::tokenizers::LlamaBpeTokenizerSpec spec;
        spec.vocab_path = write("vocab.json", vocab_json(v.tokens));
        spec.merges_path = write("merges.txt", merges_text(v.merges));
        spec.pre_tokenizer = kind;
        return spec;
    }
};

}  // namespace tokenizers_test
