#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <gmock/gmock.h>
#include <stdexcept>
#include <vector>
#include <map>
#include <string>

#include "engine/io/json.h"
#include "tests/support/expected_error.h"
#include "tests/engine/models/qwen3_tts/talker_test_support.h"

namespace engine::models::qwen3_tts::testing {

// A tiny model of the given type written into a directory of the test's own.
class TinyModelDirectory : public TempDirectory {
public:
    explicit TinyModelDirectory(const std::string& tag, const std::string& type = "custom_voice",
                                bool speaker_encoder_weights = false)
        : TempDirectory(tag) {
        model_writers::Qwen3TTSTinyModel model;
        model.tts_model_type = type;
        model.speaker_encoder_weights = speaker_encoder_weights;
        model_writers::write_qwen3_tts_model(model_directory(), model);
    }
    std::filesystem::path model_directory() const { return path() / "model"; }
};

// Token ids read straight from a written model's files: vocab.json for merged words and byte
// symbols ("\n" is "Ċ"), tokenizer_config.json for the chat markers.
inline std::map<std::string, std::int32_t> written_token_ids(const std::filesystem::path& directory) {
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

// The ids of the tiny vocabulary's chat markup and of the letters "h" and "i".
struct ChatTokenIds {
    explicit ChatTokenIds(const std::filesystem::path& directory) {
        const std::map<std::string, std::int32_t> id = written_token_ids(directory);
        start = id.at("<|im_start|>");
        end = id.at("<|im_end|>");
        newline = id.at("Ċ");
        assistant = id.at("assistant");
        user = id.at("user");
        h = id.at("h");
        i = id.at("i");
    }
    std::int32_t start, end, newline, assistant, user, h, i;
};

// A prompt-building call and the message it must fail with (empty: it must succeed).
struct BuildCase {
    std::string name;
    std::function<void()> build;
    std::string error;
};

inline void expect_build_outcomes(const std::vector<BuildCase>& cases) {
    for (const BuildCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error.empty()) {
            EXPECT_NO_THROW(c.build());
        } else {
            test_support::expect_error(c.build, c.error);
        }
    }
}

}  // namespace engine::models::qwen3_tts::testing
