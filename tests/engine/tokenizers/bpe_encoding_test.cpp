/*
 * Encodes and decodes short texts with small vocabularies and compares the ids with hand-worked
 * ones or with a naive merge that rescans every pair. Cases write their tokenizer files to a
 * scratch directory, name them in a spec and build the tokenizer from it. In the byte-complete
 * vocabularies bytes own ids 0 to 255 and merge results follow from 256 in merge order, so
 * expected ids can be read off the test; added tokens sit at 300 and up, clear of both.
 */
#include "engine/tokenizers/bpe_encoding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/io/json.h"
#include "engine/text/nfc_composition.h"
#include "engine/tokenizers/pre_tokenizer_regex.h"
#include "engine/tokenizers/unicode.h"
#include "engine/tokenizers/unicode_regex_split.h"
#include "engine/tokenizers/llama_bpe_tokenizer.h"
#include "tests/engine/io/error_message.h"
#include "tests/engine/tokenizers/bpe_fixture.h"

namespace {

using engine::tokenizers::LlamaBpeAddedToken;
using engine::tokenizers::LlamaBpeTokenizer;
using engine::tokenizers::LlamaBpeTokenizerSpec;
using io_test::error_of;
using testing::ElementsAre;
using testing::ElementsAreArray;
using tokenizers_test::byte_level_vocabulary;
using tokenizers_test::byte_symbols;
using tokenizers_test::ByteLevelVocabulary;

using RawMerges = std::vector<std::pair<std::string, std::string>>;

// In the byte-complete vocabularies a byte's id is its value.
int32_t byte_id(char c) { return static_cast<uint8_t>(c); }

std::vector<int32_t> byte_ids(const std::string& raw) {
    std::vector<int32_t> ids;
    for (const char c : raw) ids.push_back(byte_id(c));
    return ids;
}

class BpeEncoding : public tokenizers_test::BpeFilesTest {
protected:
    LlamaBpeTokenizer load(const ByteLevelVocabulary& v, std::vector<LlamaBpeAddedToken> added = {},
                           uint32_t kind = 25) const {
        LlamaBpeTokenizerSpec spec = write_vocab_and_merges(v, kind);
        spec.added_tokens = std::move(added);
        return LlamaBpeTokenizer(spec);
    }

    // The id of a token given on raw text.
    static int32_t id_of(const LlamaBpeTokenizer& t, const std::string& raw) {
        // Vocabulary keys are byte symbols, so raw " w" has to be looked up as "Ġw". A missing
        // token fails the test here and gives -1, which lets the remaining expectations run.
        const auto id = t.find_token_id(byte_symbols(raw));
        EXPECT_TRUE(id) << raw;
        return id.value_or(-1);
    }
};

LlamaBpeAddedToken control(const std::string& text, int32_t id) { return {text, id, true, true}; }

TEST_F(BpeEncoding, EmptyTextGivesNoIds) {
    const LlamaBpeTokenizer t = load(byte_level_vocabulary({}), {control("<s>", 300)});
    EXPECT_TRUE(t.encode("").empty());
    EXPECT_TRUE(llama_tokenizer_vendor::tokenize_bpe(t.vocabulary(), "", true).empty());
}

TEST_F(BpeEncoding, ParseSpecialSwitchesOnlyUnknownAndControlTokens) {
    const LlamaBpeTokenizer t =
        load(byte_level_vocabulary({}),
             {control("<|c|>", 300), {"[u]", 301, false, true}, {"<unk>", 302, false, false, true}});
    EXPECT_THAT(t.encode("a<|c|>b[u]<unk>", true), ElementsAre(97, 300, 98, 301, 302));
    // With special parsing off, <|c|> is spelled out in bytes even though it is user-defined as
    // well as control; [u], which is user-defined only, is still matched as 301.
    std::vector<int32_t> expected = byte_ids("a<|c|>b");
    expected.push_back(301);
    for (const int32_t id : byte_ids("<unk>")) expected.push_back(id);
    EXPECT_THAT(t.encode("a<|c|>b[u]<unk>", false), ElementsAreArray(expected));
}

TEST_F(BpeEncoding, PartitionMatchesLongerTokensFirstAndEveryOccurrence) {
    // "ab" is a prefix of "abc", so the order of matching shows in the ids: "abcab" gives 301,
    // 300, while cutting "ab" out first would give 300, 99, 300.
    const LlamaBpeTokenizer t = load(byte_level_vocabulary({}), {control("ab", 300), control("abc", 301), control("<T>", 302)});
    EXPECT_THAT(t.encode("ab abc abab"), ElementsAre(300, 32, 301, 32, 300, 300));
    EXPECT_THAT(t.encode("<T><T>x<T>"), ElementsAre(302, 302, 120, 302));
    EXPECT_THAT(t.encode("<T>"), ElementsAre(302));
    EXPECT_THAT(t.encode("abcab"), ElementsAre(301, 300));
}

TEST_F(BpeEncoding, LstripAndRstripDropNeighbouringWhitespaceUpToTheNextPiece) {
    const LlamaBpeTokenizer t = load(byte_level_vocabulary({}), {
                                                                    {"<LL>", 300, true, true, false, true, false},
                                                                    {"<R>", 301, true, true, false, false, true},
                                                                    control("<T>", 302),
                                                                });
    EXPECT_THAT(t.encode("a \t<LL> b"), ElementsAre(97, 300, 32, 98));
    // Only the side named by the flag is stripped: the space before <R> stays as 32, and all six
    // whitespace characters after it go.
    EXPECT_THAT(t.encode("a <R>\t\n\r\v\f x"), ElementsAre(97, 32, 301, 120));
    // A piece made up of blanks alone is stripped to nothing and gives no ids.
    EXPECT_THAT(t.encode("  <LL>"), ElementsAre(300));
    EXPECT_THAT(t.encode("<R>   "), ElementsAre(301));
    // <LL> is cut out first; the rest "<T>  " loses its blanks, then <T> is found in it.
    EXPECT_THAT(t.encode("<T>  <LL>"), ElementsAre(302, 300));
    // Bytes from 0x80 up are no whitespace: U+00A0 stays.
    EXPECT_THAT(t.encode("\xc2\xa0<LL>"), ElementsAre(0xC2, 0xA0, 300));
}

TEST_F(BpeEncoding, EqualRanksMergeLeftmostFirst) {
    const LlamaBpeTokenizer t = load(byte_level_vocabulary({{"a", "a"}, {"aa", "aa"}}));
    const int32_t aa = id_of(t, "aa");
    const int32_t aaaa = id_of(t, "aaaa");
    EXPECT_THAT(t.encode("aaaa"), ElementsAre(aaaa));
    EXPECT_THAT(t.encode("aaa"), ElementsAre(aa, 97));
    // All four neighbouring pairs start with rank 0. Going leftmost first gives aa|a|a|a, then
    // aa|aa|a, then aaaa|a; a merge from the right would leave the single "a" in front.
    EXPECT_THAT(t.encode("aaaaa"), ElementsAre(aaaa, 97));
    EXPECT_THAT(t.encode("aaaaaa"), ElementsAre(aaaa, aa));
}

TEST_F(BpeEncoding, StaleCandidatesAreDropped) {
    // "abc" is a token, but no merge builds it from the pieces left after the first merge.
    ByteLevelVocabulary right_first = byte_level_vocabulary({{"b", "c"}, {"a", "b"}});
    right_first.tokens.emplace_back("abc", 400);
    const LlamaBpeTokenizer t1 = load(right_first);
    // "b c" has rank 0 and wins. The waiting candidate "a b" then names a "b" that is already part
    // of "bc"; applying it would use that byte twice, so it has to be discarded.
    EXPECT_THAT(t1.encode("abc"), ElementsAre(97, id_of(t1, "bc")));

    ByteLevelVocabulary left_first = byte_level_vocabulary({{"a", "b"}, {"b", "c"}});
    left_first.tokens.emplace_back("abc", 400);
    const LlamaBpeTokenizer t2 = load(left_first);
    EXPECT_THAT(t2.encode("abc"), ElementsAre(id_of(t2, "ab"), 99));
}

TEST_F(BpeEncoding, SymbolsWithoutTokenFallBackToBytes) {
    ByteLevelVocabulary v = byte_level_vocabulary({{" ", "t"}});
    // Only the token goes, the merge keeps its rank. The space and "t" are therefore still joined,
    // and the space leaves no id behind when the joined symbol falls back.
    v.tokens.pop_back();  // the merge result "Ġt" is no token
    const LlamaBpeTokenizer t = load(v);
    // The bytes of the symbol text "Ġt" are tried alone: 0xC4 and 0xA0 are no tokens, "t" is.
    EXPECT_THAT(t.encode("a t"), ElementsAre(97, 116));
}

TEST_F(BpeEncoding, LinePreTypesSplitAtLineFeedsAndFallBackToHexBytes) {
    // The merges are written as pairs because a merge given as one string is split at its first
    // space: "a " and "b" as "a  b" would read as "a" and " b".
    const std::string json = R"({"model":{"type":"BPE","merges":[["a"," "],["a ","b"]],"vocab":{
        "a":0,"b":1," ":2,"a ":3,"a b":4,"<0x0A>":5,"<0xC3>":6,"<0xA9>":7}}})";
    for (const uint32_t kind : {46u, 47u}) {
        LlamaBpeTokenizerSpec spec;
        spec.tokenizer_json_path = write("tokenizer.json", json);
        spec.pre_tokenizer = kind;
        const LlamaBpeTokenizer t(spec);
        // Words are plain UTF-8: "é" is no token, so its bytes are looked up as <0xC3> <0xA9>;
        // the tab has no byte token and is dropped.
        EXPECT_THAT(t.encode("a b\n\n\xc3\xa9\t"), ElementsAre(4, 5, 5, 6, 7)) << kind;
    }
}

TEST_F(BpeEncoding, IgnoreMergesKeepsWholePlainWords) {
    const std::string json = R"({
        "added_tokens": [{"id": 20, "content": "world", "special": true}],
        "model": {"type": "BPE", "ignore_merges": true,
                  "vocab": {"h":0,"e":1,"l":2,"o":3,"he":4,"ll":5,"llo":6,"hello":7,"w":8,"r":9,"d":10,
                            "wo":11,"rl":12,"rld":13},
                  "merges": ["h e", "l l", "ll o", "w o", "r l", "rl d"]}})";
    LlamaBpeTokenizerSpec spec;
    spec.tokenizer_json_path = write("tokenizer.json", json);
    // Without read_ignore_merges the flag in the JSON has no effect, and the merges run: h+e gives
    // "he", l+l gives "ll", ll+o gives "llo", hence 4 and 6 instead of the whole word 7.
    EXPECT_THAT(LlamaBpeTokenizer(spec).encode("hello"), ElementsAre(4, 6));
    spec.read_ignore_merges = true;
    const LlamaBpeTokenizer t(spec);
    EXPECT_THAT(t.encode("hello"), ElementsAre(7));
    // A whole word that is a special token is merged as usual.
    EXPECT_THAT(t.encode("world", false), ElementsAre(11, 13));
    EXPECT_THAT(t.encode("world", true), ElementsAre(20));
}

TEST_F(BpeEncoding, CustomPreTokenizerWordsAreUsedUnchanged) {
    LlamaBpeTokenizerSpec spec;
    spec.tokenizer_json_path =
        write("tokenizer.json", R"({"model":{"type":"BPE","vocab":{"a":0,"b":1,"ab":2,"é":3},"merges":["a b"]}})");
    // Starts a new word at each '|' and drops what comes before the first one. The two bytes of
    // "é" stay in one word, and its raw UTF-8 text is found as id 3, so no byte symbols are
    // applied to custom words.
    spec.custom_pre_tokenizer = [](const std::string& text) {
        std::vector<std::string> words;
        for (const char c : text) {
            if (c == '|') {
                words.emplace_back();
            } else if (!words.empty()) {
                words.back() += c;
            }
        }
        return words;
    };
    EXPECT_THAT(LlamaBpeTokenizer(spec).encode("|ab|\xc3\xa9|ba"), ElementsAre(2, 3, 1, 0));
}

// Skipping an empty special token keeps the partition from looping on it.
TEST_F(BpeEncoding, EmptySpecialTokenIsNeverMatched) {
    LlamaBpeTokenizerSpec spec = write_vocab_and_merges(byte_level_vocabulary({}));
    // With vocab and merges files present, tokenizer.json supplies only added tokens and needs no
    // model.
    spec.tokenizer_json_path = write("tokenizer.json", R"({"added_tokens":[{"id":300,"content":"","special":true}]})");
    const LlamaBpeTokenizer t(spec);
    // Makes sure the empty token really was registered as special; without it the encoding below
    // would prove nothing.
    ASSERT_TRUE(t.is_special_token_id(300));
    EXPECT_THAT(t.encode("ab"), ElementsAre(97, 98));
}

TEST_F(BpeEncoding, DecodingTurnsByteSymbolsBackIntoBytes) {
    ByteLevelVocabulary v = byte_level_vocabulary({{" ", "w"}});
    v.tokens.emplace_back("x\xe2\x82\xac", 400);  // "€" lies outside the byte-level alphabet
    const LlamaBpeTokenizer t = load(v, {control("<s>", 300), {"<u>", 301, false, true}});
    const int32_t space_w = id_of(t, " w");
    // Ids 0xC3 and 0xA9 each hold half of "é"; the character is whole again only once the bytes
    // are joined.
    EXPECT_EQ(t.decode({300, 104, space_w, 0xC3, 0xA9, 301, 10}, false), "<s>h w\xc3\xa9<u>\n");
    // Skipping special tokens drops 301 too, which is user-defined but not control.
    EXPECT_EQ(t.decode({300, 104, space_w, 0xC3, 0xA9, 301, 10}, true), "h w\xc3\xa9\n");
    // A text with a character outside the byte alphabet comes back as it is stored.
    EXPECT_EQ(t.decode({400}, true), "x\xe2\x82\xac");
    EXPECT_EQ(t.decode({}, true), "");
    EXPECT_EQ(error_of([&] { t.decode({104, 999}, false); }), "llama tokenizer saw unknown token id: 999");
}

// Naive BPE over the same words: merge the lowest-ranked neighbouring pair, leftmost first,
// until no pair has a rank; a symbol without a token gives the tokens of its single bytes.
std::vector<int32_t> reference_encode(const std::string& text, const RawMerges& raw_merges,
                                      const tokenizers_test::TokenList& tokens) {
    tokenizers_test::MergeRanks ranks;
    for (const auto& [left, right] : raw_merges) {
        // The size is read before the insertion, so ranks count up from 0 in list order.
        ranks.emplace(std::pair{byte_symbols(left), byte_symbols(right)}, static_cast<int>(ranks.size()));
    }
    const std::map<std::string, int32_t> ids(tokens.begin(), tokens.end());
    const auto regex = engine::tokenizers::pre_tokenizer_regex(25);
    std::vector<int32_t> out;
    // The word split is the engine's own, with the expressions of kind 25, so the comparison
    // covers merging and fallback but not word borders. Words arrive in byte symbols, one code
    // point per raw byte, which matches the keys in ranks.
    for (const std::string& word : unicode_regex_split(text, regex.regex_exprs, true)) {
        std::vector<std::string> symbols;
        for (const uint32_t cpt : unicode_cpts_from_utf8(word)) symbols.push_back(unicode_cpt_to_utf8(cpt));
        for (const std::string& symbol : tokenizers_test::rescan_merge(std::move(symbols), ranks)) {
            if (ids.count(symbol) != 0) {
                out.push_back(ids.at(symbol));
                continue;
            }
            // These are the UTF-8 bytes of the symbol text, not the raw bytes behind it. For "Ġw"
            // the two bytes of "Ġ" find no token and are dropped, and only "w" gives an id.
            for (const char c : symbol) {
                if (ids.count(std::string(1, c)) != 0) out.push_back(ids.at(std::string(1, c)));
            }
        }
    }
    return out;
}

std::string random_utf8_text(std::mt19937& rng) {
    static const char* const words[] = {"hello", " world", "the", " the", "thing", "aaaaa", "caf\xc3\xa9",
                                        "\xe6\x97\xa5\xe6\x9c\xac", "12345", "  ", "\n\n", "'s", "don't"};
    // Code-point ranges: ASCII, Latin-1 and Latin Extended, Cyrillic, CJK, Hangul, emoji, planes above.
    static const std::pair<uint32_t, uint32_t> ranges[] = {{0x01, 0x7F},     {0xA0, 0x24F},     {0x400, 0x4FF},
                                                           {0x4E00, 0x9FFF}, {0xAC00, 0xD7A3},  {0x1F300, 0x1FAFF},
                                                           {0xE000, 0xFFFD}, {0x10000, 0x10FFFF}};
    std::string text;
    const int parts = std::uniform_int_distribution<int>(0, 40)(rng);
    for (int i = 0; i < parts; ++i) {
        // About a third of the parts are whole words, since random code points would seldom form a
        // sequence that the merges know.
        if (rng() % 3 == 0) {
            text += words[rng() % std::size(words)];
            continue;
        }
        // The ranges leave out the surrogates 0xD800 to 0xDFFF, which have no valid UTF-8 form.
        const auto& [lo, hi] = ranges[rng() % std::size(ranges)];
        const uint32_t cpt = std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
        text += unicode_cpt_to_utf8(cpt);
    }
    // In NFC, since kind 25 composes what it encodes (the ranges hold singletons such as the CJK
    // compatibility ideographs); composed text keeps its bytes through encoding and decoding.
    return engine::text::compose_nfc(text);
}

TEST_F(BpeEncoding, RandomUtf8RoundTripsAndMatchesNaiveMerging) {
    // List position is rank, and some merges are bait or out of order. In " the", t+h (0) and th+e
    // (1) come before " "+t (2), so " t"+"he" is not reached. The pair "\xe6\x97"+"\xa5" ranks
    // ahead of "\xe6"+"\x97", which has to run first to create its left side; a merge can thus
    // bring up a pair of lower rank than its own.
    const RawMerges merges = {{"t", "h"},   {"th", "e"},     {" ", "t"},       {" t", "he"},       {"h", "e"},
                              {"l", "l"},   {"he", "ll"},    {"hell", "o"},    {" ", "w"},         {"o", "r"},
                              {" w", "or"}, {"l", "d"},      {" wor", "ld"},   {"th", "i"},        {"i", "n"},
                              {"in", "g"},  {"thin", "g"},   {"a", "a"},       {"aa", "aa"},       {"\xc3", "\xa9"},
                              {"f", "\xc3\xa9"}, {"ca", "f\xc3\xa9"}, {"c", "a"}, {"\xe6\x97", "\xa5"}, {"\xe6", "\x97"},
                              {"1", "2"},   {"12", "3"},     {"\n", "\n"},     {" ", " "},         {"'", "s"},
                              {"o", "n"},   {"d", "on"},     {"'", "t"},       {"\xf0\x9f", "\x98"}, {"\xf0", "\x9f"}};
    const ByteLevelVocabulary v = byte_level_vocabulary(merges);
    const LlamaBpeTokenizer t = load(v);
    std::mt19937 rng(12345);
    for (int i = 0; i < 300; ++i) {
        const std::string text = random_utf8_text(rng);
        const std::vector<int32_t> ids = t.encode(text);
        // Holds because every byte and every merge result has a token here, so encoding loses
        // nothing.
        ASSERT_EQ(t.decode(ids, false), text) << i;
        ASSERT_EQ(ids, reference_encode(text, merges, v.tokens)) << i;
    }

    // Merge results that are no tokens: words that reach them fall back to bytes.
    ByteLevelVocabulary gaps = v;
    std::erase_if(gaps.tokens, [](const auto& token) {
        return token.first == byte_symbols("th") || token.first == byte_symbols("caf\xc3\xa9") ||
               token.first == byte_symbols(" w");
    });
    const LlamaBpeTokenizer with_gaps = load(gaps);
    for (int i = 0; i < 300; ++i) {
        // No round trip is checked in this loop, since fallback can lose bytes: a symbol left as "
        // w" gives only "w".
        const std::string text = random_utf8_text(rng);
        ASSERT_EQ(with_gaps.encode(text), reference_encode(text, merges, gaps.tokens)) << i;
    }
}

// Two texts under one id: merges must follow the texts, not the shared id.
TEST_F(BpeEncoding, TextsSharingAnIdMergeByTheirOwnText) {
    LlamaBpeTokenizerSpec spec;
    spec.vocab_path = write("vocab.json", R"({"a":0,"b":0,"c":1,"bc":2,"ac":3})");
    spec.merges_path = write("merges.txt", "b c\n");
    const LlamaBpeTokenizer t(spec);
    EXPECT_THAT(t.encode("bc"), ElementsAre(2));
    // "a" and "b" both have id 0, so a rank looked up by the id pair (0, 1) would wrongly merge
    // "ac" through "b c". The token "ac" with id 3 is not used either, as no merge leads to it.
    EXPECT_THAT(t.encode("ac"), ElementsAre(0, 1));
    EXPECT_THAT(t.encode("b"), ElementsAre(0));
}

// A vocabulary assembled in code, without the loader's index, encodes the same way.
TEST_F(BpeEncoding, VocabularyWithoutIndexEncodesTheSame) {
    const LlamaBpeTokenizer t = load(byte_level_vocabulary({{"a", "a"}, {"aa", "aa"}, {" ", "b"}}), {control("<s>", 300)});
    llama_tokenizer_vendor::BpeVocabulary bare = t.vocabulary();
    // Takes the index away from a copy, which leaves the tokenizer's own vocabulary as it was
    // loaded.
    bare.encoding_index.reset();
    // Merge results take ids from 256 on, in the order of the merge list.
    const int32_t aa = 256, aaaa = 257, space_b = 258;
    EXPECT_THAT(llama_tokenizer_vendor::tokenize_bpe(bare, "aaaaa b<s>aa", true), ElementsAre(aaaa, 97, space_b, 300, aa));
    EXPECT_THAT(llama_tokenizer_vendor::tokenize_bpe(bare, "aaaaa b<s>aa", false),
                ElementsAre(aaaa, 97, space_b, '<', 's', '>', aa));
}

}  // namespace
