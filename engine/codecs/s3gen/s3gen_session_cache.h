#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/codecs/s3gen/flow_graph_ops.h"
#include "engine/codecs/s3gen/s3_flow_decoder_weights.h"
#include "engine/codecs/s3gen/s3_flow_encoder.h"
#include "engine/codecs/s3gen/s3_flow_session_cache.h"
#include "engine/codecs/s3gen/s3gen_config.h"
#include "engine/core/execution_context.h"
#include "engine/runtime/graph_capacity_adapters.h"
#include "engine/runtime/graph_capacity_controller.h"

// The graphs an S3Gen runtime keeps between calls: the token-level graphs (embedding lookup and
// the projections to mu and the speaker vector) sized by a token capacity, and the flow-decoder
// runner that holds the estimator graph. Failures are std::runtime_error.

namespace engine::codecs::s3gen {

struct S3TokenEmbeddingGraph {
    std::int64_t token_capacity = 0;
    StageGraph stage;
    ggml_tensor* token_ids = nullptr;  // i32 [capacity]
    ggml_tensor* embeddings = nullptr;  // f32 [capacity, encoder_dim]
};

struct S3Token2MelPrepareGraph {
    std::int64_t mel_capacity = 0;
    StageGraph stage;
    ggml_tensor* encoder_output = nullptr;     // f32 [mel capacity, encoder_dim]
    ggml_tensor* speaker_embedding = nullptr;  // f32 [1, speaker_embedding_dim]
    ggml_tensor* mu = nullptr;                 // f32 [mel_channels, mel capacity], channel-major
    ggml_tensor* speaker_projection = nullptr;  // f32 [1, mel_channels]
};

// The estimator graph for one batch size, rebuilt per frame count within a frame capacity.
class FlowDecoderBackendRunner {
public:
    FlowDecoderBackendRunner(const S3FlowDecoderWeights& weights, std::int64_t batch, std::int64_t frame_capacity);
    ~FlowDecoderBackendRunner();
    FlowDecoderBackendRunner(const FlowDecoderBackendRunner&) = delete;
    FlowDecoderBackendRunner& operator=(const FlowDecoderBackendRunner&) = delete;

    // mu and cond [B, C, T], spks [B, C]; builds the graph unless one exists for exactly `frames`.
    void set_conditioning(const S3FlowDecoderWeights& weights, const std::vector<float>& mu,
                          const std::vector<float>& spks, const std::vector<float>& cond, std::int64_t frames,
                          const core::BackendConfig& backend, S3FlowDecoderRunTiming* timing);
    // x [B, C, T], mask [B, T], t (and r for mean-flow weights) [B]; returns the velocity
    // [B, C, T], valid until the next run.
    const std::vector<float>& run(const std::vector<float>& x, const std::vector<float>& mask,
                                  const std::vector<float>& t, S3FlowDecoderRunTiming* timing,
                                  const std::vector<float>* r = nullptr);

    std::int64_t batch() const { return batch_; }
    std::int64_t frame_capacity() const { return frame_capacity_; }
    std::int64_t frames() const { return frames_; }
    std::int64_t channels() const { return channels_; }
    std::int64_t graph_builds() const { return graph_builds_; }
    std::int64_t mask_builds() const { return mask_builds_; }

private:
    void build_graph(const S3FlowDecoderWeights& weights, std::int64_t frames);

    std::int64_t batch_;
    std::int64_t frame_capacity_;
    std::int64_t frames_ = 0;
    const core::ExecutionContext* execution_;
    std::int64_t channels_;
    std::int64_t in_channels_;
    bool meanflow_;
    StageGraph stage_;
    ggml_tensor* x_ = nullptr;
    ggml_tensor* mu_ = nullptr;
    ggml_tensor* t_ = nullptr;
    ggml_tensor* r_ = nullptr;
    ggml_tensor* spks_ = nullptr;
    ggml_tensor* cond_ = nullptr;
    ggml_tensor* mask_ = nullptr;
    // The CPU attention nodes' sources that hold mask_: while every frame is valid they hold
    // nothing, as adding the mask's zeros changes no score. Set when every reader is one.
    std::vector<ggml_tensor**> mask_sources_;
    bool mask_optional_ = false;
    ggml_tensor* skip_ = nullptr;
    ggml_tensor* output_ = nullptr;
    std::int64_t mask_valid_frames_ = -1;
    std::vector<float> output_values_;
    std::int64_t graph_builds_ = 0;
    std::int64_t mask_builds_ = 0;
};

// The number of leading valid frames of a [batch, frames] mask whose rows all hold the same run
// of ones followed by zeros.
std::int64_t valid_frames_from_mask(const std::vector<float>& mask, std::int64_t batch, std::int64_t frames);

// The decoder runner cached in `cache` when its batch, capacity and back end allow, else a new one.
FlowDecoderBackendRunner& decoder_runner_for_capacity(S3FlowSessionCache& cache, const S3FlowDecoderWeights& weights,
                                                      std::int64_t batch, std::int64_t frame_capacity,
                                                      const core::BackendConfig& backend);

// Rounds a request up to a multiple of `step`: "S3 capacity rounding requires positive inputs".
std::int64_t round_token_capacity(std::int64_t request, std::int64_t step);

class S3GenSessionCache {
public:
    struct State {
        core::BackendConfig backend;
        runtime::GraphCapacityController controller{runtime::GraphCapacityMode::grow};
        S3FlowSessionCache flow;
        std::int64_t token_capacity = 0;
        std::int64_t mel_capacity = 0;
        std::unique_ptr<S3TokenEmbeddingGraph> embedding_graph;
        std::unique_ptr<S3Token2MelPrepareGraph> prepare_graph;
        bool reuse_flow_graphs = false;
        // Builds of the token-level graph pair, for callers that watch the cache.
        std::int64_t token_graph_builds = 0;

        // Canonical capacity (step 1), the prepared capacity when both graphs exist, and the
        // preparation of both graphs for a capacity.
        runtime::MappedGraphCapacityAdapter make_token_capacity_adapter(const S3FlowEncoderWeights& encoder);
        void prepare_token_capacity(const S3FlowEncoderWeights& encoder, std::int64_t capacity);
        // Drops the token-level graphs and the encoder runner, and resets the runner's key.
        void release_token_graphs();
    };

    S3GenSessionCache(const core::BackendConfig& backend, bool reuse_flow_graphs);
    State& state() const { return *state_; }

private:
    std::unique_ptr<State> state_;
};

}  // namespace engine::codecs::s3gen
