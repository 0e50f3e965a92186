#pragma once

// The ZipEnhancer network on a graph under construction: a dense convolutional encoder over
// [1, 2, T, 201] (compressed magnitude and phase), four time-frequency encoders of Zipformer
// layers (the middle two on a grid downsampled in time and frequency), and the magnitude and
// phase decoders. Spectral maps are [B, C, T, F]; every weight is found by name in the loaded
// parameters and kernel sizes come from the checkpoint.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/models/enhancement/zipenhancer/zipformer_layer.h"

namespace engine::audio::zipenhancer {

// Output dim i is input dim perm[i]; a permuted view of a contiguous copy. Throws
// "ZipEnhancer transpose rank mismatch" and "ZipEnhancer transpose axes must be a permutation".
core::TensorValue graph_transpose(core::ModuleBuildContext& context, const core::TensorValue& x,
                                  const std::vector<int>& perm, std::uint64_t rank);
// Left to right along the logical axis; "ZipEnhancer graph concat requires at least one tensor".
core::TensorValue graph_concat_all(core::ModuleBuildContext& context, const std::vector<core::TensorValue>& values,
                                   int axis);
// prefix.weight [out, in] and prefix.bias [out] over the last axis.
core::TensorValue graph_linear(core::ModuleBuildContext& context, const core::TensorValue& x,
                               const ZipEnhancerParams& params, const std::string& prefix, std::int64_t out);
// base + (update - base) * scale, the scale [C] per channel of the last axis.
core::TensorValue graph_bypass(core::ModuleBuildContext& context, const core::TensorValue& base,
                               const core::TensorValue& update, const Param& scale);
// Weight [out, in, kt, kf]; frequency stride s and padding p, time dilation d, no time padding.
core::TensorValue graph_conv2d(core::ModuleBuildContext& context, const core::TensorValue& x,
                               const ZipEnhancerParams& params, const std::string& weight, const std::string& bias,
                               std::int32_t padding, std::int32_t stride, std::int32_t dilation);
core::TensorValue graph_instance_norm_prelu(core::ModuleBuildContext& context, const core::TensorValue& x,
                                            const ZipEnhancerParams& params, const std::string& weight,
                                            const std::string& bias, const std::string& slope);
core::TensorValue graph_dense_block(core::ModuleBuildContext& context, const core::TensorValue& x,
                                    const ZipEnhancerParams& params, const std::string& prefix);
// [B, 64, T, F] -> [B, 64, T, 2F].
core::TensorValue graph_subpixel_conv(core::ModuleBuildContext& context, const core::TensorValue& x,
                                      const ZipEnhancerParams& params, const std::string& weight,
                                      const std::string& bias);
// [L, N, C] -> [ceil(L / r), N, C] with r the number of bias values: row j is the softmax(bias)
// weighted sum of rows j·r .. j·r + r - 1, rows past the end repeating the last one.
core::TensorValue graph_downsample(core::ModuleBuildContext& context, const core::TensorValue& x,
                                   const std::vector<float>& bias);
// [L', N, C] -> [target, N, C]: every row taken `factor` times, then the first `target` rows.
core::TensorValue graph_upsample_slice(core::ModuleBuildContext& context, const core::TensorValue& x,
                                       std::int64_t target, std::int64_t factor);
core::TensorValue graph_run_dual_encoder(core::ModuleBuildContext& context, std::vector<GraphConstant>& constants,
                                         const core::TensorValue& x, const ZipEnhancerParams& params,
                                         const std::string& prefix);
core::TensorValue graph_run_downsampled_encoder(core::ModuleBuildContext& context,
                                                std::vector<GraphConstant>& constants, const core::TensorValue& x,
                                                const ZipEnhancerParams& params, const std::string& prefix);

struct NetworkOutputs {
    core::TensorValue magnitude;   // [1, 1, T, 201]
    core::TensorValue phase_real;  // [1, 1, T, 201]
    core::TensorValue phase_imag;
};

// input [1, 2, T, 201].
NetworkOutputs graph_zipenhancer_network(core::ModuleBuildContext& context, std::vector<GraphConstant>& constants,
                                         const core::TensorValue& input, const ZipEnhancerParams& params);

}  // namespace engine::audio::zipenhancer
