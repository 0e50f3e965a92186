/*
 * Builds tokenizers from small vocabulary, merge and config files written by the fixture, then
 * checks encoding, id queries, normalization and sharing between threads. The expected ids rest on
 * a simple layout: a single byte has its own value as id, and merges are numbered from 256 in the
 * order given. Added tokens sit above that, from 300. Each test takes or adapts a spec first and
 * constructs the tokenizer from it afterwards, so changes to the spec must come before
 * construction.
 */
#include "engine/tokenizers/llama_bpe_tokenizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/tokenizers/bpe_fixture.h"

namespace {

using engine::tokenizers::ITokenizer;
using engine::tokenizers::LlamaBpeTokenizer;
using engine::tokenizers::LlamaBpeTokenizerSpec;
using engine::tokenizers::replace_spaces;
using testing::ElementsAre;
using tokenizers_test::byte_level_vocabulary;

class LlamaBpeTokenizerTest : public tokenizers_test::BpeFilesTest {
protected:
    // Yields one merge, "ab" as 256, and added tokens from two sources: 300 to 302 come from the
    // config file and 303 from the spec itself. The pad token is named only by its content, so its
    // id 301 has to be found through the added tokens.
    LlamaBpeTokenizerSpec spec() const {
        LlamaBpeTokenizerSpec s = write_vocab_and_merges(byte_level_vocabulary({{"a", "b"}}));
        s.tokenizer_config_path = write("tokenizer_config.json", R"({
            "added_tokens_decoder": {"300": {"content": "<|x y|>", "special": true},
                                     "301": {"content": "<pad>", "special": true},
                                     "302": {"content": "[u]", "special": false}},
            "pad_token": "<pad>"})");
        s.added_tokens = {{"<unk>", 303, false, false, true}};
        return s;
    }
};

TEST(ReplaceSpaces, ReplacesEverySpaceByte) {
    EXPECT_EQ(replace_spaces("a b  c", ""), "a b  c");
    // The literals are split because a hex escape takes in every hex digit that follows: "\x81b"
    // would be read as one escape, since b and c are hex digits. Two adjacent spaces give two
    // replacements, not one.
    EXPECT_EQ(replace_spaces("a b  c", "\xe2\x96\x81"), "a\xe2\x96\x81" "b\xe2\x96\x81\xe2\x96\x81" "c");
    EXPECT_EQ(replace_spaces(" \t", "__"), "__\t");
    EXPECT_EQ(replace_spaces("", "_"), "");
}

TEST_F(LlamaBpeTokenizerTest, TokenizeKeepsTheTextAndEncodesSpecialTokens) {
    const auto tokenizer = engine::tokenizers::load_llama_bpe_tokenizer(spec());
    const ITokenizer& base = *tokenizer;
    EXPECT_EQ(base.family(), "llama_bpe");
    const auto tokenized = base.tokenize("ab<|x y|>");
    EXPECT_EQ(tokenized.text, "ab<|x y|>");
    // The special token is matched whole, inner space included, giving 300; "ab" before it becomes
    // 256 through the merge.
    EXPECT_THAT(tokenized.ids, ElementsAre(256, 300));
    EXPECT_EQ(tokenizer->encode("ab<|x y|>"), tokenizer->encode("ab<|x y|>", true));
}

TEST_F(LlamaBpeTokenizerTest, SpaceReplacementComesBeforeSpecialTokens) {
    LlamaBpeTokenizerSpec s = spec();
    s.space_replacement = "_";
    const LlamaBpeTokenizer t(s);
    EXPECT_TRUE(t.encode("").empty());
    const auto tokenized = t.tokenize("ab <|x y|>");
    // The replacement affects only what is encoded; the returned text still has its spaces.
    EXPECT_EQ(tokenized.text, "ab <|x y|>");
    // "<|x_y|>" is no token any more: its bytes are encoded one by one.
    EXPECT_THAT(tokenized.ids, ElementsAre(256, '_', '<', '|', 'x', '_', 'y', '|', '>'));
}

TEST_F(LlamaBpeTokenizerTest, IdQueries) {
    const LlamaBpeTokenizer t(spec());
    EXPECT_EQ(t.find_token_id("<pad>"), 301);
    EXPECT_FALSE(t.find_token_id("<none>"));
    EXPECT_TRUE(t.contains_token_id(256));
    EXPECT_FALSE(t.contains_token_id(304));
    struct Case {
        int32_t id;
        bool special;
        bool control;
    };
    // The two queries differ on 302, which the config declares with "special": false: it still
    // counts as special but not as control. Ids outside the vocabulary, such as 999 and -1, answer
    // false to both.
    const Case cases[] = {{97, false, false}, {300, true, true}, {302, true, false},
                          {303, true, false}, {999, false, false}, {-1, false, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(t.is_special_token_id(c.id), c.special) << c.id;
        EXPECT_EQ(t.is_control_token_id(c.id), c.control) << c.id;
    }
    EXPECT_EQ(t.configured_pad_token_id(), 301);
}

// The Qwen2 pre-tokenizer (kind 25) and a tokenizer.json that declares an NFC normalizer compose
// the text first, as the model's own tokenizer does, so that decomposed and composed spellings
// give the same ids; other tokenizers take the bytes as they come. Text in NFC keeps its bytes.
TEST_F(LlamaBpeTokenizerTest, ComposesToNfcWhereTheModelsTokenizerDoes) {
    // "\u00E9" (C3 A9) is token 256 and the syllable "\uAC00" (EA B0 80) token 258.
    const auto vocabulary = byte_level_vocabulary({{"\xC3", "\xA9"}, {"\xEA", "\xB0"}, {"\xEA\xB0", "\x80"}});
    struct Case {
        std::string name;
        uint32_t kind;
        // When this is empty, no tokenizer.json path is set on the spec, and the kind alone
        // decides whether text is composed.
        std::optional<std::string> tokenizer_json;
        bool composes;
    };
    const std::vector<Case> cases = {
        {"Qwen2 kind", 25, std::nullopt, true},
        {"NFC normalizer", 18, R"({"normalizer": {"type": "NFC"}})", true},
        {"NFC in a sequence", 18,
         R"({"normalizer": {"type": "Sequence", "normalizers": [{"type": "Strip"}, {"type": "NFC"}]}})", true},
        {"no normalizer", 18, R"({"normalizer": null})", false},
        {"NFKC is not applied", 18, R"({"normalizer": {"type": "NFKC"}})", false},
        {"another kind with the same split", 24, std::nullopt, false},
    };
    const std::string composed = "caf\xC3\xA9 \xEA\xB0\x80";
    const std::string decomposed = "cafe\xCC\x81 \xE1\x84\x80\xE1\x85\xA1";  // e + U+0301, jamo L + V
    for (const Case& c : cases) {
        LlamaBpeTokenizerSpec s = write_vocab_and_merges(vocabulary, c.kind);
        if (c.tokenizer_json) s.tokenizer_json_path = write("tokenizer.json", *c.tokenizer_json);
        const LlamaBpeTokenizer t(s);
        // The syllable takes two merges: EA B0 becomes 257, then 257 with 80 becomes 258.
        EXPECT_THAT(t.encode(composed), ElementsAre('c', 'a', 'f', 256, ' ', 258)) << c.name;
        // Comparing the equality with the flag tests both directions: where composes is false, the
        // two spellings must give different ids.
        EXPECT_EQ(t.encode(decomposed) == t.encode(composed), c.composes) << c.name;
        EXPECT_THAT(t.encode("q\xCC\x87"), ElementsAre('q', 0xCC, 0x87)) << c.name;  // no composite exists
    }
}

TEST_F(LlamaBpeTokenizerTest, CopiesShareOneVocabularyAcrossThreads) {
    const LlamaBpeTokenizer t(spec());
    const LlamaBpeTokenizer copy = t;
    // Compares addresses, so a copy holding an equal but separate vocabulary would fail.
    EXPECT_EQ(&copy.vocabulary(), &t.vocabulary());
    std::string text;
    for (int i = 0; i < 200; ++i) text += "ab cab[u] <|x y|>\n";
    const std::vector<int32_t> expected = t.encode(text);
    // Sized before the threads start and not resized afterwards, so references to its elements
    // stay valid and each thread writes to its own element.
    std::vector<std::vector<int32_t>> results(4);
    std::vector<std::thread> threads;
    for (auto& result : results) {
        // Capturing result by reference binds to the vector element it refers to, not to the loop
        // variable, so the lambda may run after its iteration has ended.
        threads.emplace_back([&] { result = copy.encode(text); });
    }
    // All threads are joined before the results are read; destroying a std::thread that is still
    // joinable would also terminate the program.
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_EQ(result, expected);
}

}  // namespace
