#pragma once

// One Zipformer layer of the ZipEnhancer network on a graph under construction: shared
// four-head attention weights with relative positions, feed-forward blocks, non-linear
// attention, two self-attentions, two convolution modules, BiasNorm and two learned bypasses.
// Sequences are [L, N, 64]: L positions of the attended axis, N independent sequences.
//
// The positional part of the attention scores comes from host-computed constants: per head a
// tensor [L, 4, L] whose element (i, d, j) is the relative position j - i projected onto row
// 4h + d of the layer's positional weight. The graph holds them as outputs so the allocator
// never reuses their memory; they are filled once per graph build.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/audio/utilities/zipenhancer/zipenhancer_model.h"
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
    ggml_tensor* tensor = nullptr;  // F32 [L, 4, L]
    std::int64_t seq_len = 0;
    std::int64_t head = 0;
    const Param* linear_pos = nullptr;  // [16, 24]
};

// 2L - 1 rows of 24 values; row r stands for the relative position r - (L - 1).
std::vector<float> relative_position_table(std::int64_t length);
// The values of one head's constant, [L, 4, L] row-major, from the table for L and the
// positional weight [16, 24]. Throws "ZipEnhancer tensor shape mismatch: ZipEnhancer relative
// position weight" for another weight shape.
std::vector<float> relative_position_constant(std::int64_t length, std::int64_t head, const Param& linear_pos);
// Computes and uploads every constant in list order, the table once per run of equal L.
// Throws "ZipEnhancer relative-position constant is incomplete" for a record without tensor or
// weight.
void fill_graph_constants(const std::vector<GraphConstant>& constants);

// The four attention weight tensors A_h, each [N, L, L] with rows summing to 1.
struct AttentionWeights {
    std::vector<core::TensorValue> heads;
};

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
