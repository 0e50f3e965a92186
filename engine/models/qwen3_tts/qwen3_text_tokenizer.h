#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/models/qwen3_tts/qwen3_tts_assets.h"

// The talker's text vocabulary and the chat markup it was trained with. Immutable after
// construction; copies share the loaded vocabulary. Texts are inserted into the templates
// unchanged: markup inside a text is not escaped, as the model expects.

namespace engine::models::qwen3_tts {

class Qwen3TextTokenizer {
public:
    // Loads vocab.json, merges.txt and tokenizer_config.json of the bundle. Throws
    // std::runtime_error "Qwen3 text tokenizer requires assets" for null assets; the bundle's and
    // the BPE loader's errors pass through.
    explicit Qwen3TextTokenizer(std::shared_ptr<const Qwen3TTSAssets> assets);

    // An open assistant turn: the speech follows it.
    std::string build_assistant_prompt(const std::string& text) const;
    // A closed assistant turn: the transcript of a voice-clone reference.
    std::string build_reference_prompt(const std::string& text) const;
    // A closed user turn: a voice description or style instruction.
    std::string build_instruct_prompt(const std::string& text) const;

    // The ids of the whole text, nothing added around them.
    std::vector<std::int32_t> encode(const std::string& text) const;

private:
    struct Impl;
    std::shared_ptr<const Impl> impl_;
};

}  // namespace engine::models::qwen3_tts
