#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "ggml-backend.h"
#include "ggml.h"

// Attention over a sliding window of recent frames in streaming decoders: each step joins the
// cached frames with the current ones, attends over the join and keeps the last cache_frames
// frames as the next step's cache.

namespace engine::modules {

struct StreamingFrameAttentionCacheConfig {
    std::int64_t cache_frames = 0;
};

// All [batch, heads, frames, dim].
struct StreamingFrameAttentionStep {
    core::TensorValue key;               // cache_frames + current_frames frames, to attend over
    core::TensorValue value;
    core::TensorValue next_cache_key;    // the last cache_frames frames, dense
    core::TensorValue next_cache_value;
};

// One step inside a graph. The next state comes from its own concatenation nodes, so it never
// aliases the attention operands. Layer helper without a schema.
class StreamingFrameAttentionCacheModule {
public:
    // Throws "StreamingFrameAttentionCacheModule requires positive cache_frames".
    explicit StreamingFrameAttentionCacheModule(StreamingFrameAttentionCacheConfig config);

    const StreamingFrameAttentionCacheConfig& config() const { return config_; }

    // F32 rank-4 operands; the cache tensors hold exactly cache_frames frames.
    StreamingFrameAttentionStep build(core::ModuleBuildContext& context, const core::TensorValue& cache_key,
                                      const core::TensorValue& cache_value, const core::TensorValue& current_key,
                                      const core::TensorValue& current_value) const;

private:
    StreamingFrameAttentionCacheConfig config_;
};

// The host side of a streaming graph's cache: per layer, the graph's cache inputs and the
// new-state outputs, and the back-end copies between them. Borrows the tensors; they belong to
// the graph and its buffers. One stream, one thread.
class StreamingFrameAttentionCache {
public:
    // Throws "StreamingFrameAttentionCache missing layer tensor" for a null pointer and
    // "StreamingFrameAttentionCache layer tensor sizes do not match" unless all four have one byte size.
    void add_layer(ggml_tensor* key_in, ggml_tensor* value_in, ggml_tensor* key_out, ggml_tensor* value_out);

    // Zeros every input, then waits for the back end: the state at a stream's start.
    void zero_inputs(ggml_backend_t backend);
    // Queues copies of source's outputs into these inputs, layer by layer; does not wait.
    // Throws "StreamingFrameAttentionCache layer count mismatch" (nothing copied) or
    // "StreamingFrameAttentionCache import tensor sizes do not match" when a pair differs in size or
    // layout (earlier layers already queued).
    void copy_from_outputs(ggml_backend_t backend, const StreamingFrameAttentionCache& source);
    // copy_from_outputs, then waits.
    void import_from(ggml_backend_t backend, const StreamingFrameAttentionCache& source);
    // This graph's new state becomes its next input; does not wait.
    void commit_outputs(ggml_backend_t backend);

    // Marks the outputs as graph outputs so the allocator keeps them.
    void set_outputs() const;
    // Adds the outputs to the graph, key before value per layer; throws
    // "StreamingFrameAttentionCache requires graph before build_forward_expand" for a null graph.
    void build_forward_expand(ggml_cgraph* graph) const;

    std::size_t layer_count() const { return layers_.size(); }

private:
    struct Layer {
        ggml_tensor* key_in;
        ggml_tensor* value_in;
        ggml_tensor* key_out;
        ggml_tensor* value_out;
    };

    std::vector<Layer> layers_;
    std::vector<std::uint8_t> zeros_;  // grown to the largest input, never shrunk
};

}  // namespace engine::modules
