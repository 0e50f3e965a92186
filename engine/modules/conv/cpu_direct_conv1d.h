#pragma once

#include <cstdint>
#include <optional>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"

// One-dimensional convolutions that the CPU back end computes straight from the
// input frames: no column matrix, no zero-stuffed copy, the bias added to the
// finished sums. They serve the convolution-heavy decoders and vocoders where
// the generic lowerings spend their time moving memory; results agree with
// those lowerings to float rounding (each sum is one fused multiply-add chain
// over input channels, then taps, whatever the thread count).

namespace engine::modules {

// The CPU back end and an F32 weight (as stored, or the caller's tensor): the
// direct kernels below apply. Other back ends and weight types keep the
// library's lowerings.
bool cpu_direct_conv1d_applies(const core::ModuleBuildContext& context, const core::TensorValue& weight);

// Stride-1 convolution of input [batch, in_channels, frames] with weight
// [out_channels, in_channels, kernel] and an optional bias [out_channels], with
// left_padding zero frames before the input (0, or at most
// kCpuDirectConvMaxPaddedReach frames of kernel reach): [batch, out_channels,
// frames + left_padding - dilation (kernel - 1)], F32.
core::TensorValue cpu_direct_conv1d(core::ModuleBuildContext& context, const core::TensorValue& input,
                                    const core::TensorValue& weight, const std::optional<core::TensorValue>& bias,
                                    std::int64_t dilation, std::int64_t left_padding = 0);

// The widest kernel reach, dilation (kernel - 1), that cpu_direct_conv1d pads
// on the left itself.
inline constexpr std::int64_t kCpuDirectConvMaxPaddedReach = 64;

// What a direct convolution can do beyond the product, without a node of its own:
//   history:  [batch, in_channels, left_padding] F32, the frames before the input
//             (a causal convolution continuing an earlier run), read in place of
//             the left padding's zeros; left_padding must be the whole reach;
//   residual: [batch, out_channels, out frames] F32, added to the result (after
//             the bias): residual + result;
//   snake:    SnakeBeta of the result (after the bias and the residual) with the
//             per-channel factors a and b as [out_channels] F32 tensors, the
//             bits of the separate SnakeBeta node.
struct CpuDirectConvExtras {
    std::optional<core::TensorValue> history;
    std::optional<core::TensorValue> residual;
    std::optional<core::TensorValue> snake_a;
    std::optional<core::TensorValue> snake_b;
};

core::TensorValue cpu_direct_conv1d(core::ModuleBuildContext& context, const core::TensorValue& input,
                                    const core::TensorValue& weight, const std::optional<core::TensorValue>& bias,
                                    std::int64_t dilation, std::int64_t left_padding,
                                    const CpuDirectConvExtras& extras);

// Transposed convolution (no padding, no dilation) of input [1, in_channels,
// frames] with weight [in_channels, out_channels, kernel] and an optional bias
// [out_channels], of which only the first out_frames frames (at most (frames -
// 1) stride + kernel) are computed: [1, out_channels, out_frames], F32.
core::TensorValue cpu_direct_conv_transpose1d(core::ModuleBuildContext& context, const core::TensorValue& input,
                                              const core::TensorValue& weight,
                                              const std::optional<core::TensorValue>& bias, std::int64_t stride,
                                              std::int64_t out_frames);

// The streaming form for kernels longer than the stride: `tail` [1, out_channels,
// kernel - stride] F32 is the overlap an earlier run left, added to this run's
// first frames. [1, out_channels, frames stride + kernel - stride]: the first
// frames stride frames are the output (overlap added, then the bias), the rest
// the plain sums, the overlap for the next run. Requires frames stride >=
// kernel - stride.
core::TensorValue cpu_direct_conv_transpose1d_with_tail(core::ModuleBuildContext& context,
                                                        const core::TensorValue& input,
                                                        const core::TensorValue& weight,
                                                        const std::optional<core::TensorValue>& bias,
                                                        std::int64_t stride, const core::TensorValue& tail);

// The largest kernel cpu_direct_conv_transpose1d takes.
inline constexpr std::int64_t kCpuDirectConvTransposeMaxKernel = 64;

}  // namespace engine::modules
