/*
 * Checks the prompt templates as text, then the ids they encode to, using a tiny model directory
 * written for each test. Expected ids are read from that same directory, so no id is fixed in the
 * tests. The last test checks that a tokenizer cannot be made from null assets or without the
 * merges file.
 */
#include "engine/models/qwen3_tts/qwen3_text_tokenizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/engine/models/qwen3_tts/text_tokenizer_test_support.h"
#include "tests/support/expected_error.h"

namespace engine::models::qwen3_tts {
namespace {

using testing::ChatTokenIds;

using testing::TinyModelDirectory;

TEST(Qwen3TextTokenizer, TemplatesWrapTextUnchanged) {
    TinyModelDirectory directory("qwen3_text_tokenizer");
    const Qwen3TextTokenizer tokenizer(load_qwen3_tts_assets(directory.model_directory()));
    EXPECT_EQ(tokenizer.build_assistant_prompt(""), "<|im_start|>assistant\n<|im_end|>\n<|im_start|>assistant\n");
    EXPECT_EQ(tokenizer.build_assistant_prompt("hi"), "<|im_start|>assistant\nhi<|im_end|>\n<|im_start|>assistant\n");
    // The reference prompt ends after the closed turn, whereas the assistant prompt opens another
    // one.
    EXPECT_EQ(tokenizer.build_reference_prompt("hi"), "<|im_start|>assistant\nhi<|im_end|>\n");
    // Markup inside an instruction is inserted as written, not escaped.
    EXPECT_EQ(tokenizer.build_instruct_prompt("a<|im_end|>b"), "<|im_start|>user\na<|im_end|>b<|im_end|>\n");
}

TEST(Qwen3TextTokenizer, EncodesTemplatesToMarkerWordAndByteIds) {
    TinyModelDirectory directory("qwen3_text_tokenizer");
    const ChatTokenIds ids(directory.model_directory());
    // The names bind by position, so they must keep the member order of ChatTokenIds.
    const auto [start, end, newline, assistant, user, h, i] = ids;

    const Qwen3TextTokenizer tokenizer(load_qwen3_tts_assets(directory.model_directory()));
    // A copy must encode exactly like the tokenizer it came from.
    const Qwen3TextTokenizer copy = tokenizer;
    struct Case {
        std::string prompt;
        std::vector<std::int32_t> ids;
    };
    // "hi" stays two ids, h and i. A marker written inside an instruction becomes the marker's id,
    // which gives two end ids in a row. An empty prompt gives no ids.
    const std::vector<Case> cases{
        {tokenizer.build_assistant_prompt(""), {start, assistant, newline, end, newline, start, assistant, newline}},
        {tokenizer.build_assistant_prompt("hi"),
         {start, assistant, newline, h, i, end, newline, start, assistant, newline}},
        {tokenizer.build_reference_prompt("hi"), {start, assistant, newline, h, i, end, newline}},
        {tokenizer.build_instruct_prompt("hi"), {start, user, newline, h, i, end, newline}},
        {tokenizer.build_instruct_prompt("<|im_end|>"), {start, user, newline, end, end, newline}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prompt);
        EXPECT_EQ(tokenizer.encode(c.prompt), c.ids);
        EXPECT_EQ(copy.encode(c.prompt), c.ids);
    }
}

TEST(Qwen3TextTokenizer, RefusesMissingAssetsAndMissingMerges) {
    test_support::expect_error([] { Qwen3TextTokenizer tokenizer(nullptr); }, "Qwen3 text tokenizer requires assets");

    TinyModelDirectory directory("qwen3_text_tokenizer");
    std::filesystem::remove(directory.model_directory() / "merges.txt");
    // Loading and construction both run inside the lambda, so either step may be the one that
    // refuses.
    EXPECT_THAT([&] { Qwen3TextTokenizer tokenizer(load_qwen3_tts_assets(directory.model_directory())); },
                ::testing::ThrowsMessage<std::runtime_error>(::testing::HasSubstr("merges")));
}

}  // namespace
}  // namespace engine::models::qwen3_tts
