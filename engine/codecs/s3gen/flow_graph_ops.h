#pragma once

#include <array>
#include <initializer_list>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/assets/tensor_source.h"
#include "engine/assets/tensor_storage_type.h"
#include "engine/core/backend_graph.h"
#include "engine/core/backend_weight_store.h"
#include "engine/core/deferred_tensor_writer.h"
#include "engine/core/execution_context.h"
#include "engine/core/ggml_handles.h"
#include "engine/core/tensor_value.h"
#include "ggml-alloc.h"
#include "ggml-cpp.h"
#include "ggml.h"

// The leaf weights and graph pieces that the S3Gen flow encoder, decoder and token-level graphs
// share. Tensors are in ggml order here: a logical [B, C, T] tensor has ne = {T, C, B}.

namespace engine::codecs::s3gen {

struct FlowLinearWeights {
    core::TensorValue weight;      // [out, in]
    // [in, out] f32, in place of `weight` for the CPU's direct product; laid out as the product's
    // panels instead ([out / width, in, width]) where the outputs fill more than one exactly
    core::TensorValue transposed;
    core::TensorValue bias;    // [out], f32, when has_bias
    std::int64_t out = 0;
    std::int64_t in = 0;
    bool has_bias = false;
};

struct FlowConv1dWeights {
    core::TensorValue weight;  // [out, in, kernel]
    core::TensorValue bias;    // [out], f32
    std::int64_t out = 0;
    std::int64_t in = 0;
    std::int64_t kernel = 0;
    std::int64_t stride = 1;
    std::int64_t padding = 0;
    bool has_bias = true;
    // On the CPU (the weight held in f32): convolved straight from the frames, no column matrix.
    bool direct = false;
};

struct FlowLayerNormWeights {
    core::TensorValue weight;  // [dim], f32
    core::TensorValue bias;    // [dim], f32
};

// name + ".weight" in the storage type and, with a bias, name + ".bias" in f32.
FlowLinearWeights load_flow_linear(core::BackendWeightStore& store, const assets::TensorSource& source,
                                   const std::string& name, std::int64_t out, std::int64_t in, bool has_bias,
                                   assets::TensorStorageType storage);
// A linear layer applied to many frames at once. On the CPU the weight is held transposed in
// f32 (a narrower storage type widened to exactly its stored values) and the product runs as
// the frame linear's node (ggml_cpu_frame_linear: the frames along the register tile's rows, the
// outputs along its vector lanes), laid out once as its tiles read it where the outputs allow;
// otherwise as load_flow_linear.
FlowLinearWeights load_flow_frame_linear(core::BackendWeightStore& store, const assets::TensorSource& source,
                                         const std::string& name, std::int64_t out, std::int64_t in, bool has_bias,
                                         assets::TensorStorageType storage, bool cpu);
// Linear layers without bias over the same frames, as one CPU product: their transposed f32
// weights side by side, [in, out_each * names]; the result's rows hold each layer's outputs in
// the names' order, every value computed as by the layer alone.
FlowLinearWeights load_flow_frame_linears_joined(core::BackendWeightStore& store, const assets::TensorSource& source,
                                                 const std::vector<std::string>& names, std::int64_t out_each,
                                                 std::int64_t in, assets::TensorStorageType storage);
// name + ".weight" [out, in, kernel] in the storage type and name + ".bias" [out] in f32; on the
// CPU the weight is held in f32 (widened to exactly its stored values) and marked direct.
FlowConv1dWeights load_flow_conv1d(core::BackendWeightStore& store, const assets::TensorSource& source,
                                   const std::string& name, std::int64_t out, std::int64_t in, std::int64_t kernel,
                                   assets::TensorStorageType storage, bool cpu = false);
FlowLayerNormWeights load_flow_layer_norm(core::BackendWeightStore& store, const assets::TensorSource& source,
                                          const std::string& name, std::int64_t dim);

// Marks a tensor both input and output so the allocator never lends its memory to another node.
ggml_tensor* pinned_input(ggml_tensor* tensor, const char* name);

// x (ne0 = in) times the weight transposed, plus the bias broadcast over the other axes.
ggml_tensor* linear_lastdim(ggml_context* ctx, ggml_tensor* x, const FlowLinearWeights& w);
// The same without the bias, for a node that adds it together with the next step.
ggml_tensor* linear_lastdim_product(ggml_context* ctx, ggml_tensor* x, const FlowLinearWeights& w);
// The panel products' node for a frame linear whose weight the CPU holds transposed: its bias
// (if any), then a residual sum (null: none) or the GELU, in one node. Null where the layer has no
// transposed weight or the residual is not contiguous: the caller's library nodes then.
ggml_tensor* cpu_frame_linear_node(ggml_context* ctx, ggml_tensor* x, const FlowLinearWeights& w,
                                   ggml_tensor* residual, bool gelu);
// The same node with x's frames layer-normalised first (the bits of layer_norm_lastdim on the CPU
// before it), without the bias's residual sum; null where it does not apply or x is not dense.
// With keys_count > 0 the node also writes those outputs transposed (ggml_cpu_frame_linear_keys).
ggml_tensor* cpu_normed_frame_linear_node(ggml_context* ctx, ggml_tensor* x, const FlowLayerNormWeights& norm,
                                          float epsilon, const FlowLinearWeights& w, bool gelu,
                                          std::int64_t keys_first = 0, std::int64_t keys_count = 0);
// The feed-forward x + down(gelu(up(norm(x)))) as one CPU node (ggml_cpu_frame_feed_forward: the
// bits of the normed frame linear with its GELU, then the frame linear with its bias and x added),
// each frame's hidden values kept in the core that computes them; null unless both weights are
// laid out as panels with their biases and x is dense.
ggml_tensor* cpu_frame_feed_forward_node(ggml_context* ctx, ggml_tensor* x, const FlowLayerNormWeights& norm,
                                         float epsilon, const FlowLinearWeights& up, const FlowLinearWeights& down);
// On the CPU: the linear with its bias and then the residual sum, or the error-function GELU; in
// the product's own node where the weight is held transposed, else the product and one node for
// both steps (the same bits either way).
ggml_tensor* cpu_linear_bias_residual(ggml_context* ctx, ggml_tensor* x, const FlowLinearWeights& w,
                                      ggml_tensor* residual);
ggml_tensor* cpu_linear_bias_gelu(ggml_context* ctx, ggml_tensor* x, const FlowLinearWeights& w);
// Output logical axis i takes the input's logical axis axes[i], for a tensor of `rank` logical axes.
ggml_tensor* permute_tensor(ggml_context* ctx, ggml_tensor* x, int rank, const std::array<int, 4>& axes);
// Layer normalisation over ne0, times weight plus bias; on the CPU (`cpu`) as one node with the
// same bits.
ggml_tensor* layer_norm_lastdim(ggml_context* ctx, ggml_tensor* x, const FlowLayerNormWeights& w, float epsilon,
                                bool cpu = false);
// 1-D convolution of x {T, C, B} at the weights' stride and padding (dilation 1), plus the bias.
// The columns stay in f32, so an f32 model keeps the precision of the float reference.
ggml_tensor* flow_conv1d_bct_backend(ggml_context* ctx, ggml_tensor* x, const FlowConv1dWeights& w);
// Zero frames on the left of x {T, C, B}, then the convolution without padding: T frames out.
ggml_tensor* causal_conv1d_bct(ggml_context* ctx, ggml_tensor* x, const FlowConv1dWeights& w);
ggml_tensor* contiguous(ggml_context* ctx, ggml_tensor* x);

// One separately built graph with everything it owns; freed in the order the back end needs.
struct StageGraph {
    const core::ExecutionContext* execution = nullptr;
    core::GgmlContextPtr context;
    ggml_gallocr_ptr allocator;
    ggml_cgraph* graph = nullptr;
    core::HostGraphPlan plan;
    core::DeferredTensorWriter constants;
    std::string allocation_failure;  // set by close, for allocate_stages_together

    StageGraph() = default;
    StageGraph(const StageGraph&) = delete;
    StageGraph& operator=(const StageGraph&) = delete;
    ~StageGraph();

    // Releases what was built before, then opens a metadata-only context sized for a graph of
    // `nodes` nodes; throws `failure` when it cannot be made.
    ggml_context* begin(const core::ExecutionContext& execution, std::size_t nodes, const std::string& failure);
    // New graph over the outputs, allocation (throwing `allocation_failure`), deferred constants
    // and host plan.
    void finish(std::initializer_list<ggml_tensor*> outputs, std::size_t nodes, const std::string& allocation_failure);
    // New graph over the outputs, left unallocated for allocate_stages_together, which throws
    // `allocation_failure` when this stage's graph cannot be placed.
    void close(std::initializer_list<ggml_tensor*> outputs, std::size_t nodes, std::string allocation_failure);
    // Throws `failure` on a non-zero status.
    void compute(const std::string& failure) const;
    // Drops the graph and everything built for it.
    void release();
};

// Stages that run one after another, each reading its inputs from tensors allocated elsewhere:
// every graph placed in the one buffer of a new allocator, sized for the largest, so the buffer
// holds one stage's working memory, not their sum. A stage's output is valid until the next
// stage runs. Then each stage's deferred constants and host plan. Throws the allocation failure of
// the stage that cannot be placed (the largest's when the buffer cannot be made).
void allocate_stages_together(ggml_backend_t backend, const std::vector<StageGraph*>& stages,
                              ggml_gallocr_ptr& allocator);

// Allocates the graph in a new allocator for the back end's default buffer type; frees the
// allocator and throws `failure` when creation, reservation or allocation fails.
void allocate_graph_or_throw(ggml_backend_t backend, ggml_cgraph* graph, ggml_gallocr_ptr& allocator,
                             const std::string& failure);

// Whether two back-end configurations select the same back end and thread count.
bool same_backend_key(const core::BackendConfig& a, const core::BackendConfig& b);

}  // namespace engine::codecs::s3gen
