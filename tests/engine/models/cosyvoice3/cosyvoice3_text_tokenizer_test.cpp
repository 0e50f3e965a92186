/*
 * Pins down the token ids that zero-shot, cross-lingual and instruct encoding give for prompt and
 * target, then the special-token table and the refusals of the constructor. The fixture writes a
 * tiny vocabulary to a temporary directory, registers its files as assets and parses the
 * vocabulary back, so expected ids are looked up by word instead of being written out. Ids of
 * special tokens are the exception: they are fixed numbers that follow from a token's place in the
 * table.
 */
#include "engine/models/cosyvoice3/cosyvoice3_text_tokenizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "engine/io/json.h"
#include "tests/engine/models/cosyvoice3/cosyvoice3_test_support.h"
#include "tests/support/model_writers/byte_level_bpe_writer.h"

namespace engine::models::cosyvoice3 {
namespace {

using ::testing::ElementsAre;
using Ids = std::vector<std::int32_t>;

// Assets holding only the three tokenizer files of a tiny byte-level vocabulary.
class CosyVoice3TextTokenizerTest : public ::testing::Test {
protected:
    // The order matters: the files have to be on disk before they are registered and before the
    // vocabulary is parsed back.
    void SetUp() override {
        const model_writers::ByteLevelBpe bpe{model_writers::cosyvoice3_vocabulary_words(), {}};
        model_writers::write_byte_level_bpe(directory_.path(), bpe);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement. Its decoder table is empty, so the special ids expected by the tests cannot
        // come from this config.
        std::ofstream(directory_.path() / "tokenizer_config.json") << "{\"added_tokens_decoder\": {}}";
        auto assets = std::make_shared<CosyVoice3Assets>();
        assets->resources = assets::ResourceBundle(directory_.path());
        assets->resources.add_file("vocab_json", directory_.path() / "vocab.json");
        assets->resources.add_file("merges_txt", directory_.path() / "merges.txt");
        assets->resources.add_file("tokenizer_config", directory_.path() / "tokenizer_config.json");
        assets_ = assets;
        vocabulary_ = io::json::parse_file(directory_.path() / "vocab.json");
    }

    // The id the vocabulary file gives a word, spelled in byte-level symbols.
    std::int32_t id(const std::string& word) const {
        std::string symbols;
        // The cast keeps bytes above 0x7F from turning into negative values where char is signed.
        for (const char c : word) symbols += model_writers::byte_level_symbol(static_cast<unsigned char>(c));
        return static_cast<std::int32_t>(vocabulary_.require(symbols).as_i64());
    }
    // A blank belongs to the word after it, so "You are a helpful assistant." is six ids.
    Ids system_text() const { return {id("You"), id(" are"), id(" a"), id(" helpful"), id(" assistant"), id(".")}; }
    static Ids join(Ids a, const Ids& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    // Declared first and so destroyed last: the files outlive the assets that refer to them.
    testing::TempDirectory directory_;
    std::shared_ptr<const CosyVoice3Assets> assets_;
    io::json::Value vocabulary_;
};

TEST_F(CosyVoice3TextTokenizerTest, ZeroShotPrompts) {
    const CosyVoice3TextTokenizer tokenizer(assets_);
    const CosyVoice3TextTokens empty = tokenizer.encode_zero_shot("Hello world", "");
    EXPECT_EQ(empty.prompt_text, join(system_text(), {kEndOfPromptId}));
    EXPECT_THAT(empty.target_text, ElementsAre(id("Hello"), id(" world")));

    // A transcript that carries the marker is taken as it is, without the system text.
    const CosyVoice3TextTokens marked = tokenizer.encode_zero_shot("Hello", "Hello<|endofprompt|> world");
    EXPECT_THAT(marked.prompt_text, ElementsAre(id("Hello"), kEndOfPromptId, id(" world")));

    // Without a marker the transcript goes behind the system text and the marker: 6 + 1 + 1 = 8
    // ids.
    const CosyVoice3TextTokens plain = tokenizer.encode_zero_shot("Hello", " voice");
    EXPECT_EQ(plain.prompt_text, join(system_text(), {kEndOfPromptId, id(" voice")}));
}

TEST_F(CosyVoice3TextTokenizerTest, CrossLingualPutsTheSystemTextBeforeTheTargetAndHasNoPrompt) {
    const CosyVoice3TextTokens tokens = CosyVoice3TextTokenizer(assets_).encode_cross_lingual("Hello world");
    EXPECT_TRUE(tokens.prompt_text.empty());
    EXPECT_EQ(tokens.target_text, join(system_text(), {kEndOfPromptId, id("Hello"), id(" world")}));
}

TEST_F(CosyVoice3TextTokenizerTest, InstructPutsABlankAfterTheSystemTextAndTheMarkerAfterTheInstruction) {
    const CosyVoice3TextTokenizer tokenizer(assets_);
    // The instruction is passed without a leading blank, yet its first id is that of " speak",
    // because the blank put after the system text merges with the word.
    const CosyVoice3TextTokens tokens = tokenizer.encode_instruct("Hello", "speak slowly");
    EXPECT_EQ(tokens.prompt_text, join(system_text(), {id(" speak"), id(" slowly"), kEndOfPromptId}));
    EXPECT_THAT(tokens.target_text, ElementsAre(id("Hello")));

    const std::int32_t blank = ' ';  // byte-level ids of single bytes are the bytes
    EXPECT_EQ(tokenizer.encode_instruct("Hello", "").prompt_text, join(system_text(), {blank, kEndOfPromptId}));
    // An instruction with its own marker gets neither system text nor blank. "speak" without the
    // blank in front is expected as five single bytes, not as one word.
    EXPECT_THAT(tokenizer.encode_instruct("Hello", "speak<|endofprompt|>").prompt_text,
                ElementsAre('s', 'p', 'e', 'a', 'k', kEndOfPromptId));
}

TEST_F(CosyVoice3TextTokenizerTest, SpecialTokensInTheTextAreSingleTokens) {
    const CosyVoice3TextTokenizer tokenizer(assets_);
    // An id is 151644 plus the index in the table: 151651 is entry 7, and 151923 below is entry
    // 279, the last one.
    EXPECT_THAT(tokenizer.encode_zero_shot("[laughter]", "").target_text, ElementsAre(151651));
    EXPECT_THAT(tokenizer.encode_zero_shot("<strong>Hello</strong>", "").target_text,
                ElementsAre(151648, id("Hello"), 151649));
    EXPECT_THAT(tokenizer.encode_zero_shot("Hello[breath] world[ǜ]", "").target_text,
                ElementsAre(id("Hello"), 151647, id(" world"), 151923));
}

TEST(CosyVoice3SpecialTokensTest, TableRunsWithoutGapFromImStartToTheLastPinyinFinal) {
    const std::vector<tokenizers::LlamaBpeAddedToken>& tokens = cosyvoice3_special_tokens();
    // An assertion that stops the test, since the fixed indices below would read past the end of a
    // shorter table.
    ASSERT_EQ(tokens.size(), 280u);
    EXPECT_EQ(tokens.front().content, "<|im_start|>");
    EXPECT_EQ(tokens[2].content, "<|endofprompt|>");
    EXPECT_EQ(tokens[19].content, "<|endofsystem|>");
    EXPECT_EQ(tokens[20].content, "[AA]");
    EXPECT_EQ(tokens[103].content, "[ZH]");
    EXPECT_EQ(tokens[104].content, "[a]");
    EXPECT_EQ(tokens.back().content, "[ǜ]");
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        // Ids must follow the index without a gap, so an entry inserted in the middle shifts the
        // ids of all later ones and fails here.
        EXPECT_EQ(tokens[i].id, static_cast<std::int32_t>(151644 + i)) << tokens[i].content;
        EXPECT_TRUE(tokens[i].special && tokens[i].user_defined) << tokens[i].content;
        EXPECT_FALSE(tokens[i].unknown || tokens[i].lstrip || tokens[i].rstrip) << tokens[i].content;
    }
}

TEST_F(CosyVoice3TextTokenizerTest, RefusesMissingAssetsAndMissingFiles) {
    try {
        CosyVoice3TextTokenizer tokenizer(nullptr);
        ADD_FAILURE() << "built";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "CosyVoice3 tokenizer requires assets");
    }
    // The files from SetUp are in this directory, but none is registered with the bundle, and that
    // alone must make construction fail.
    auto without_vocabulary = std::make_shared<CosyVoice3Assets>();
    without_vocabulary->resources = assets::ResourceBundle(directory_.path());
    EXPECT_THROW(CosyVoice3TextTokenizer tokenizer(without_vocabulary), std::runtime_error);
}

}  // namespace
}  // namespace engine::models::cosyvoice3
