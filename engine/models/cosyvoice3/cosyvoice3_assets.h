#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/assets/expected_tensor_shapes.h"
#include "engine/assets/resource_bundle.h"
#include "engine/assets/tensor_source.h"

// Everything the family loads from a model path before any session exists: the resolved
// resource bundle, one tensor source per network, and the model's dimensions. Only the
// language model's text vocabulary and hidden width come from the file; every other
// dimension is this family's own and is checked against the tensor shapes, so a wrong or
// mixed-up package fails at load time with the name of the offending tensor.

namespace engine::models::cosyvoice3 {

struct CosyVoice3Assets {
    std::string model_root;
    std::string gguf_path;  // the first bundle file ending exactly in ".gguf"; empty without one
    assets::ResourceBundle resources{std::filesystem::path{}};

    std::int64_t text_vocab_size = 151936;  // rows of the token-embedding table (from the file)
    std::int64_t hidden_size = 896;         // language-model width (from the file)
    std::int64_t intermediate_size = 4864;
    std::int64_t num_layers = 24;
    std::int64_t num_heads = 14;
    std::int64_t num_kv_heads = 2;
    std::int64_t head_dim = 64;
    std::int64_t speech_vocab_size = 6561;  // speech tokens 0..6560
    std::int64_t extra_speech_rows = 200;   // control tokens 6561..6760 after them
    std::int64_t mel_channels = 80;
    std::int64_t flow_width = 1024;
    std::int64_t flow_depth = 22;
    std::int64_t flow_heads = 16;
    std::int64_t flow_head_dim = 64;
    std::int64_t flow_ff_mult = 2;
    std::int64_t token_mel_ratio = 2;  // mel frames per speech token
    std::int64_t lookahead = 3;        // right context of the flow's token layer, in tokens
    std::int64_t speaker_width = 192;

    assets::TensorSourcePtr llm_weights;
    assets::TensorSourcePtr flow_weights;
    assets::TensorSourcePtr hift_weights;
    assets::TensorSourcePtr campplus_weights;
    assets::TensorSourcePtr speech_tokenizer_weights;
    assets::TensorSourcePtr blank_en_weights;

    // Rows of the speech-embedding table and of the logits: speech tokens and control tokens.
    std::int64_t speech_rows() const { return speech_vocab_size + extra_speech_rows; }
};

// The networks whose tensors the sessions read, one source each.
enum class CosyVoice3Network { llm, flow, hift, campplus, speech_tokenizer };

// Every tensor the sessions read from that network's source, with the shape they read it at,
// from the dimensions of `assets`; the speech tokenizer with as many encoder blocks as its
// source holds (none without a source).
assets::ExpectedTensorShapes cosyvoice3_tensor_shapes(const CosyVoice3Assets& assets, CosyVoice3Network network);

// Opens the model's bundle for the family, its six tensor sources, reads the text vocabulary
// and hidden width from "llm.model.model.embed_tokens.weight" ("CosyVoice3 LLM embedding must
// be rank 2") and checks the shapes the runtimes rely on ("tensor shape mismatch for <name>"):
// a few tensors that must be present, then every tensor of cosyvoice3_tensor_shapes the package
// holds (metadata only).
// Every failure throws; nothing is cached, so a later call starts afresh.
std::shared_ptr<const CosyVoice3Assets> load_cosyvoice3_assets(const std::filesystem::path& model_path);

}  // namespace engine::models::cosyvoice3
