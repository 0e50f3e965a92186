#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/core/constant_tensor_cache.h"
#include "engine/core/ggml_handles.h"
#include "engine/core/graph_workspace.h"
#include "engine/models/qwen3_tts/qwen3_talker_prefill.h"
#include "engine/models/qwen3_tts/qwen3_talker_weights.h"

// The talker's prompt as input embedding rows: each row sums a text-side row (a text token
// projected into the talker's width) and a codec-side row, so the talker reads both streams
// side by side. Everything runs on the host except the text projection.

namespace engine::models::qwen3_tts {

// Every row is the talker's hidden_size floats.
struct PromptEmbeddingState {
    std::vector<float> prompt;         // P rows
    std::vector<float> trailing_text;  // added to generated frames 0, 1, ... in turn
    std::vector<float> pad_row;        // added to every frame once trailing_text is used up
};

// The text MLP fc2(SiLU(fc1(x))) over a fixed block of 32 rows, built on first use and reused
// for every prompt; longer inputs run block by block.
class Qwen3TalkerTextProjectionGraph {
public:
    static constexpr std::int64_t kRows = 32;

    explicit Qwen3TalkerTextProjectionGraph(const Qwen3TalkerWeightsRuntime& runtime);
    ~Qwen3TalkerTextProjectionGraph();
    Qwen3TalkerTextProjectionGraph(const Qwen3TalkerTextProjectionGraph&) = delete;
    Qwen3TalkerTextProjectionGraph& operator=(const Qwen3TalkerTextProjectionGraph&) = delete;

    // rows × text_hidden_size floats in, rows × hidden_size out.
    std::vector<float> project(std::span<const float> text_rows, std::int64_t rows);

private:
    void build();

    ggml_backend_t backend_;
    std::int32_t threads_;
    const Qwen3TalkerWeights& weights_;
    const Qwen3TTSTalkerConfig& config_;
    core::ConstantTensorCache constants_;
    core::GgmlContextPtr context_;
    core::GallocrPtr allocator_;
    ggml_cgraph* graph_ = nullptr;
    ggml_tensor* input_ = nullptr;
    ggml_tensor* output_ = nullptr;
    bool bf16_activations_;
    std::vector<float> staging_;
};

// Row `id` of a host table of [rows, width] held as F32, F16 or BF16, converted into `out`
// (width floats).
void embedding_row_into(const assets::TensorData& table, std::int64_t width, std::int64_t id, float* out);

// Rows of a host table of [rows, width] held as F32, F16 or BF16.
std::vector<float> lookup_rows(const assets::TensorData& table, std::int64_t width, std::span<const std::int32_t> ids);
std::vector<float> lookup_rows(const assets::TensorData& table, std::int64_t width,
                               std::initializer_list<std::int64_t> ids);

// The language key of the codec's language table: lower case, two-letter codes spelled out.
std::string normalize_qwen3_talker_language(const std::string& language);

PromptEmbeddingState build_prompt_state(const Qwen3TalkerPrefill& prefill, const Qwen3TTSConfig& config,
                                        const Qwen3TalkerWeights& weights, Qwen3TalkerTextProjectionGraph& projection);

}  // namespace engine::models::qwen3_tts
