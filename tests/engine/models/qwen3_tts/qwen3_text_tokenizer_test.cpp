#include "engine/models/qwen3_tts/qwen3_text_tokenizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/io/json.h"
#include "tests/support/model_writers/qwen3_tts_model_writer.h"

namespace engine::models::qwen3_tts {
namespace {

class TinyModelDirectory {
public:
    TinyModelDirectory()
        : path_(std::filesystem::temp_directory_path() /
                ("qwen3_text_tokenizer_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
        std::filesystem::remove_all(path_);
        model_writers::write_qwen3_tts_model(path_, model_writers::Qwen3TTSTinyModel{});
    }
    ~TinyModelDirectory() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Ids read straight from the written files: vocab.json for merged words and byte symbols,
// tokenizer_config.json for the chat markers.
std::map<std::string, std::int32_t> written_ids(const std::filesystem::path& directory) {
    std::map<std::string, std::int32_t> ids;
    const io::json::Value vocabulary = io::json::parse_file(directory / "vocab.json");
    for (const auto& [token, id] : vocabulary.as_object()) {
        ids[token] = static_cast<std::int32_t>(id.as_number());
    }
    const io::json::Value config = io::json::parse_file(directory / "tokenizer_config.json");
    for (const auto& [id, token] : config.require("added_tokens_decoder").as_object()) {
        ids[token.require("content").as_string()] = static_cast<std::int32_t>(std::stoi(id));
    }
    return ids;
}

TEST(Qwen3TextTokenizer, TemplatesWrapTextUnchanged) {
    TinyModelDirectory directory;
    const Qwen3TextTokenizer tokenizer(load_qwen3_tts_assets(directory.path()));
    EXPECT_EQ(tokenizer.build_assistant_prompt(""), "<|im_start|>assistant\n<|im_end|>\n<|im_start|>assistant\n");
    EXPECT_EQ(tokenizer.build_assistant_prompt("hi"), "<|im_start|>assistant\nhi<|im_end|>\n<|im_start|>assistant\n");
    EXPECT_EQ(tokenizer.build_reference_prompt("hi"), "<|im_start|>assistant\nhi<|im_end|>\n");
    // Markup inside an instruction is inserted as written, not escaped.
    EXPECT_EQ(tokenizer.build_instruct_prompt("a<|im_end|>b"), "<|im_start|>user\na<|im_end|>b<|im_end|>\n");
}

TEST(Qwen3TextTokenizer, EncodesTemplatesToMarkerWordAndByteIds) {
    TinyModelDirectory directory;
    std::map<std::string, std::int32_t> id = written_ids(directory.path());
    const std::int32_t start = id.at("<|im_start|>");
    const std::int32_t end = id.at("<|im_end|>");
    const std::int32_t newline = id.at("Ċ");
    const std::int32_t assistant = id.at("assistant");
    const std::int32_t user = id.at("user");
    const std::int32_t h = id.at("h");
    const std::int32_t i = id.at("i");

    const Qwen3TextTokenizer tokenizer(load_qwen3_tts_assets(directory.path()));
    const Qwen3TextTokenizer copy = tokenizer;
    struct Case {
        std::string prompt;
        std::vector<std::int32_t> ids;
    };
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
    EXPECT_THAT([] { Qwen3TextTokenizer tokenizer(nullptr); },
                ::testing::ThrowsMessage<std::runtime_error>("Qwen3 text tokenizer requires assets"));

    TinyModelDirectory directory;
    std::filesystem::remove(directory.path() / "merges.txt");
    EXPECT_THAT([&] { Qwen3TextTokenizer tokenizer(load_qwen3_tts_assets(directory.path())); },
                ::testing::ThrowsMessage<std::runtime_error>(::testing::HasSubstr("merges")));
}

}  // namespace
}  // namespace engine::models::qwen3_tts
