#pragma once

// One Zipformer layer of the ZipEnhancer network on a graph under construction: shared
// four-head attention weights with relative positions, feed-forward blocks, non-linear
// attention, two self-attentions, two convolution modules, BiasNorm and two learned bypasses.
// Sequences are [L, N, 64]: L positions of the attended axis, N independent sequences.
//
// The positional part of the attention scores is sum_d p[n, i, d] c_d(j - i), c_d being the
// relative position projected onto row 4h + d of the layer's positional weight. Per head the
// graph holds the 2L - 1 projected positions as a constant [4, 2L - 1], filled on the host once
// per graph build and marked as an output so the allocator never reuses its memory; one node
// computes each query's row over the key positions, reading the L relative positions it uses
// (a window of the constant that starts one element earlier per query), together with the
// content scores.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/models/enhancement/zipenhancer/zipenhancer_model.h"
#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"

struct ggml_tensor;

namespace engine::audio::zipenhancer {

inline constexpr std::int64_t kChannels = 64;
inline constexpr std::int64_t kHeads = 4;
inline constexpr std::int64_t kPositionDims = 4;
inline constexpr std::int64_t kPositionEmbedding = 24;

// The positional constant of one head of one layer.
struct GraphConstant {
    ggml_tensor* tensor = nullptr;  // F32 [4, 2L - 1]
    std::int64_t seq_len = 0;
    std::int64_t head = 0;
    const Param* linear_pos = nullptr;  // [16, 24]
};

// 2L - 1 rows of 24 values; row r stands for the relative position r - (L - 1).
std::vector<float> relative_position_table(std::int64_t length);
// One head's constant, [4, 2L - 1] row-major: value (d, r) is the table row r projected onto row
// 4h + d of the positional weight [16, 24]. Throws "ZipEnhancer tensor shape mismatch:
// ZipEnhancer relative position weight" for another weight shape.
std::vector<float> relative_position_projection(const std::vector<float>& table, std::int64_t length, std::int64_t head,
                                                const Param& linear_pos);
// Computes and uploads every constant in list order, the table once per run of equal L.
// Throws "ZipEnhancer relative-position constant is incomplete" for a record without tensor or
// weight.
void fill_graph_constants(const std::vector<GraphConstant>& constants);

// The four attention weight tensors A_h, each [N, L, L] with rows summing to 1.
struct AttentionWeights {
    std::vector<core::TensorValue> heads;
};

// The positional scores of one head, [N, L, L], from the attention projection
// [L, N, 112]; appends the head's constant.
core::TensorValue graph_positional_scores(core::ModuleBuildContext& context, std::vector<GraphConstant>& constants,
                                          const core::TensorValue& proj, const Param& linear_pos, std::int64_t head);
AttentionWeights graph_attention_weights(core::ModuleBuildContext& context, std::vector<GraphConstant>& constants,
                                         const core::TensorValue& x, const ZipEnhancerParams& params,
                                         const std::string& prefix);
core::TensorValue graph_feed_forward(core::ModuleBuildContext& context, const core::TensorValue& x,
                                     const ZipEnhancerParams& params, const std::string& prefix,
                                     const std::string& block, std::int64_t hidden);
core::TensorValue graph_nonlinear_attention(core::ModuleBuildContext& context, const core::TensorValue& x,
                                            const AttentionWeights& attention, const ZipEnhancerParams& params,
                                            const std::string& prefix);
core::TensorValue graph_self_attention(core::ModuleBuildContext& context, const core::TensorValue& x,
                                       const AttentionWeights& attention, const ZipEnhancerParams& params,
                                       const std::string& prefix, const std::string& block);
core::TensorValue graph_conv_module(core::ModuleBuildContext& context, const core::TensorValue& x,
                                    const ZipEnhancerParams& params, const std::string& prefix,
                                    const std::string& block);
core::TensorValue graph_bias_norm(core::ModuleBuildContext& context, const core::TensorValue& x,
                                  const ZipEnhancerParams& params, const std::string& prefix);
// [L, N, 64] -> [L, N, 64].
core::TensorValue graph_zipformer_layer(core::ModuleBuildContext& context, std::vector<GraphConstant>& constants,
                                        const core::TensorValue& x, const ZipEnhancerParams& params,
                                        const std::string& prefix);

}  // namespace engine::audio::zipenhancer
