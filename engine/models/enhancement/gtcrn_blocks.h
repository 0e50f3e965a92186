#pragma once

// The builders the GTCRN frame graph is assembled from. Each appends nodes to the graph of the
// build context and computes nothing itself. Feature maps are [1, C, 1, F]: batch, channels,
// one time step, frequency bins.

#include <cstdint>
#include <initializer_list>

#include "engine/models/enhancement/gtcrn_model.h"
#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"

namespace engine::audio {

// The small graph steps every GTCRN builder uses.
namespace gtcrn_ops {
// Contiguous and at its own data position (the value itself when it already is).
core::TensorValue dense(core::ModuleBuildContext& ctx, const core::TensorValue& x);
core::TensorValue slice(core::ModuleBuildContext& ctx, const core::TensorValue& x, std::int32_t axis,
                        std::int64_t start, std::int64_t length);
core::TensorValue concat(core::ModuleBuildContext& ctx, const core::TensorValue& a, const core::TensorValue& b,
                         std::int32_t axis);
// x made contiguous, then reshaped.
core::TensorValue reshape(core::ModuleBuildContext& ctx, const core::TensorValue& x,
                          std::initializer_list<std::int64_t> dims);
core::TensorValue add(core::ModuleBuildContext& ctx, const core::TensorValue& a, const core::TensorValue& b);
core::TensorValue mul(core::ModuleBuildContext& ctx, const core::TensorValue& a, const core::TensorValue& b);
// x W^T, plus the bias when the weights have one.
core::TensorValue linear(core::ModuleBuildContext& ctx, const core::TensorValue& x, const modules::LinearWeights& w);
}  // namespace gtcrn_ops

struct GTBlockResult {
    core::TensorValue output;      // [1, 16, 1, 33]
    core::TensorValue conv_cache;  // [1, 16, T, 33], the last T steps that entered the depth conv
    core::TensorValue tra_cache;   // [1, 16]
};

struct DPGRNNResult {
    core::TensorValue output;       // [1, 16, 1, 33]
    core::TensorValue inter_cache;  // [33, 16]
};

// Subband features, kernel 3 along frequency: output channel 3c + k holds x[c, f + k - 1]
// (zero outside the bins). [1, C, 1, F] -> [1, 3C, 1, F].
core::TensorValue sfe_freq(core::ModuleBuildContext& ctx, const core::TensorValue& x);
// One convolution, a depthwise one, or per-group convolutions concatenated; channel counts that
// are not multiples of the groups throw "GTCRN grouped conv shape mismatch".
core::TensorValue conv2d_grouped(core::ModuleBuildContext& ctx, const core::TensorValue& x, const Conv2dLayer& layer);
// Zero bins before and after along frequency.
core::TensorValue pad_freq(core::ModuleBuildContext& ctx, const core::TensorValue& x, std::int64_t left,
                           std::int64_t right);
// A frequency-stride-2 transposed convolution as an ordinary convolution over zero-stuffed
// input with the layer's stream-converted kernel: [1, C, 1, F] -> [1, out, 1, 2F - 1].
core::TensorValue conv_transpose2d_freq_stride2(core::ModuleBuildContext& ctx, const core::TensorValue& x,
                                                const Conv2dLayer& layer);
// The same followed by conv_norm_act's norm and activation.
core::TensorValue conv_transpose2d_freq_stride2_norm_act(core::ModuleBuildContext& ctx, const core::TensorValue& x,
                                                         const Conv2dLayer& layer, const FoldedBatchNorm& bn,
                                                         const core::TensorValue* slope);
core::TensorValue prelu(core::ModuleBuildContext& ctx, const core::TensorValue& x, const core::TensorValue& slope);
core::TensorValue folded_batch_norm(core::ModuleBuildContext& ctx, const core::TensorValue& x,
                                    const FoldedBatchNorm& bn);
// conv2d_grouped, folded batch norm and, with a slope, PReLU. On the CPU back end the
// convolution runs without its bias and the bias, the norm and the activation are one node.
core::TensorValue conv_norm_act(core::ModuleBuildContext& ctx, const core::TensorValue& input,
                                const Conv2dLayer& layer, const FoldedBatchNorm& bn, const core::TensorValue* slope);
core::TensorValue conv_block(core::ModuleBuildContext& ctx, const core::TensorValue& x, const ConvBlockWeights& w);
// Grouped temporal convolution with temporal recurrent attention; `transposed` selects the
// decoder's stream-converted depth convolution.
GTBlockResult gt_block(core::ModuleBuildContext& ctx, const core::TensorValue& x, const core::TensorValue& conv_cache,
                       const core::TensorValue& tra_cache, const core::TensorValue& ones, const GTConvBlockWeights& w,
                       bool transposed);
DPGRNNResult dpgrnn(core::ModuleBuildContext& ctx, const core::TensorValue& x, const core::TensorValue& inter_cache,
                    const core::TensorValue& zeros, const core::TensorValue& intra_ones,
                    const core::TensorValue& inter_ones, const DPGRNNWeights& w);
// Two GRUs side by side over axis 1 of x [N, L, 16]; outputs in position order whatever the
// direction: [N, L, 2H].
core::TensorValue grouped_gru_sequence(core::ModuleBuildContext& ctx, const core::TensorValue& x,
                                       const core::TensorValue& initial_state, const core::TensorValue& ones,
                                       const GroupedGruWeights& w, bool reverse);
// One GRU cell step: x [N, I], state [N, H] -> new state [N, H].
core::TensorValue gru_step(core::ModuleBuildContext& ctx, const core::TensorValue& x, const core::TensorValue& state,
                           const core::TensorValue& ones, const GruWeights& w);
// Normalisation over the last two axes together (eps 1e-8) of x [1, 1, 33, 16].
core::TensorValue layer_norm_width_hidden(core::ModuleBuildContext& ctx, const core::TensorValue& x,
                                          const modules::NormWeights& w);

}  // namespace engine::audio
