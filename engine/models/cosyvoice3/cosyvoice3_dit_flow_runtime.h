#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/assets/tensor_storage_type.h"
#include "engine/core/backend_weight_store.h"
#include "engine/core/execution_context.h"
#include "engine/core/prepared_graph.h"
#include "engine/core/tensor_value.h"
#include "engine/models/cosyvoice3/cosyvoice3_assets.h"
#include "engine/modules/conv/conv1d_module.h"
#include "engine/modules/dit/dit_runtime.h"
#include "engine/modules/linear/linear_module.h"

// The flow-matching mel decoder: speech tokens to mel frames (two per token) for the vocoder. A token graph
// (embedding, lookahead convolutions, upsampling to mel rate) gives the token features, a one-off graph
// projects the speaker embedding, and the DiT runtime integrates the velocity from the fixed noise table with
// Euler steps on a cosine schedule under classifier-free guidance. The reference's tokens and mel are a
// prompt the decoder continues; only the frames after it are returned. No random numbers are drawn. One call
// at a time.

namespace engine::models::cosyvoice3 {

struct CosyVoice3FlowRequest {
    std::vector<std::int32_t> speech_tokens;  // must not be empty
    std::vector<std::int32_t> prompt_speech_tokens;
    std::vector<float> prompt_mel;         // frame-major, 80 values per frame
    std::int64_t prompt_mel_frames = 0;    // at least 1
    std::vector<float> speaker_embedding;  // 192 values
    std::uint64_t seed = 0;                // kept for the caller; the decoder does not read it
    std::int64_t steps = 10;
};

struct CosyVoice3FlowResult {
    std::vector<float> mel;  // frame-major, 80 values per frame
    std::int64_t frames = 0;
};

// The weights of the token graph and the speaker projection, and the fixed noise table (also kept on the
// host, so that the initial noise is a plain copy).
struct CosyDiTFlowWeights {
    std::shared_ptr<core::BackendWeightStore> store;  // "cosyvoice3.flow.weights"
    core::TensorValue input_embedding;                // [6561, 80]
    modules::LinearWeights speaker_projection;        // 192 -> 80
    modules::Conv1dWeights lookahead_conv1;           // 80 -> 1024, kernel 4
    modules::Conv1dWeights lookahead_conv2;           // 1024 -> 80, kernel 3
    core::TensorValue noise;                          // [1, 80, 15000]
    std::vector<float> host_noise;                    // channel-major, 80 × 15000
};

// One graph's resources: its build context, its inputs in their own buffer and its activations.
struct GraphMemory {
    std::unique_ptr<core::PreparedGraph> graph;

    bool built() const { return graph != nullptr; }
    void reset() { graph.reset(); }
};

class CosyVoice3DiTFlowRuntime {
public:
    // Loads the weights and builds the DiT runtime. A non-empty list of NPU engine files also creates the NPU
    // estimator, which this build refuses. "CosyVoice3 flow runtime requires assets" for null assets; the
    // weight store's, binders' and DiT runtime's errors pass.
    CosyVoice3DiTFlowRuntime(std::shared_ptr<const CosyVoice3Assets> assets, core::ExecutionContext& context,
                             std::size_t graph_arena_bytes, std::size_t weight_context_bytes,
                             assets::TensorStorageType storage, const std::vector<std::string>& rknn_engines);
    ~CosyVoice3DiTFlowRuntime();
    CosyVoice3DiTFlowRuntime(const CosyVoice3DiTFlowRuntime&) = delete;
    CosyVoice3DiTFlowRuntime& operator=(const CosyVoice3DiTFlowRuntime&) = delete;

    // The mel frames after the prompt.
    CosyVoice3FlowResult generate(const CosyVoice3FlowRequest& request);

    // The token features of the ids: 2 × ids frames of 80, frame-major. Reuses the token graph while the id
    // count stays the same.
    std::vector<float> token_features(const std::vector<std::int32_t>& ids);
    // The 80-value speaker vector of a 192-value embedding (normalised, then projected).
    std::vector<float> speaker_vector(const std::vector<float>& embedding);

    // Frees the token graph and the DiT runtime's graphs; the weights stay.
    void release_graphs();

    // Token graphs built so far, and the DiT runtime's graph sets (to check reuse).
    std::uint64_t condition_graph_builds() const;
    std::uint64_t dit_graph_builds() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The DiT configuration and tensor names of the family's estimator, for the given dimensions.
modules::DitRuntimeConfig cosyvoice3_dit_config(const CosyVoice3Assets& assets, assets::TensorStorageType storage,
                                                std::size_t graph_arena_bytes, std::size_t weight_context_bytes);
modules::DitWeightNames cosyvoice3_dit_weight_names();
// The same names for a back end: where its self-attention reads Q, K and V as column slices of
// one product (the CPU frame-attention node), the three are listed as packed sources.
modules::DitWeightNames cosyvoice3_dit_weight_names(const modules::DitConfig& dit, core::BackendType backend);

}  // namespace engine::models::cosyvoice3
