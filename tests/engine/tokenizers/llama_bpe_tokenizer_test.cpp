#include "engine/tokenizers/llama_bpe_tokenizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
    EXPECT_THAT(tokenized.ids, ElementsAre(256, 300));
    EXPECT_EQ(tokenizer->encode("ab<|x y|>"), tokenizer->encode("ab<|x y|>", true));
}

TEST_F(LlamaBpeTokenizerTest, SpaceReplacementComesBeforeSpecialTokens) {
    LlamaBpeTokenizerSpec s = spec();
    s.space_replacement = "_";
    const LlamaBpeTokenizer t(s);
    EXPECT_TRUE(t.encode("").empty());
    const auto tokenized = t.tokenize("ab <|x y|>");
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
    const Case cases[] = {{97, false, false}, {300, true, true}, {302, true, false},
                          {303, true, false}, {999, false, false}, {-1, false, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(t.is_special_token_id(c.id), c.special) << c.id;
        EXPECT_EQ(t.is_control_token_id(c.id), c.control) << c.id;
    }
    EXPECT_EQ(t.configured_pad_token_id(), 301);
}

TEST_F(LlamaBpeTokenizerTest, CopiesShareOneVocabularyAcrossThreads) {
    const LlamaBpeTokenizer t(spec());
    const LlamaBpeTokenizer copy = t;
    EXPECT_EQ(&copy.vocabulary(), &t.vocabulary());
    std::string text;
    for (int i = 0; i < 200; ++i) text += "ab cab[u] <|x y|>\n";
    const std::vector<int32_t> expected = t.encode(text);
    std::vector<std::vector<int32_t>> results(4);
    std::vector<std::thread> threads;
    for (auto& result : results) {
        threads.emplace_back([&] { result = copy.encode(text); });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& result : results) EXPECT_EQ(result, expected);
}

}  // namespace
