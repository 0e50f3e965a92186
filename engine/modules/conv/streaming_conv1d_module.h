#pragma once

#include <cstdint>
#include <utility>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/conv/conv1d_module.h"

// A Conv1d over a chunk padded on the caller's terms: causally (only past frames reach an
// output) or by explicit amounts, with zeros or with copies of the edge frame. No schema: it
// serves inside larger blocks.

namespace engine::modules {

struct StreamingConv1dConfig {
    std::int64_t in_channels = 0;
    std::int64_t out_channels = 0;
    std::int64_t kernel_size = 0;
    std::int32_t stride = 1;
    std::int32_t dilation = 1;
    bool use_bias = false;
    bool replicate_padding = false;  // pad with copies of the edge frame instead of zeros
    // 0: left (kernel_size - 1) dilation - stride + 1; 1: left (kernel_size - 1) dilation;
    // 2: padding_left and padding_right. Nothing on the right in modes 0 and 1.
    std::int32_t padding_mode = 0;
    std::int64_t padding_left = 0;
    std::int64_t padding_right = 0;
};

class StreamingConv1dModule {
public:
    // Throws, in this order: "StreamingConv1dConfig dimensions must be positive",
    // "StreamingConv1d stride and dilation must be positive", "StreamingConv1d explicit padding
    // must be non-negative".
    explicit StreamingConv1dModule(StreamingConv1dConfig config);

    const StreamingConv1dConfig& config() const { return config_; }

    // The frames added on the left and right; throws "StreamingConv1dModule unknown padding mode"
    // and "StreamingConv1dModule computed negative padding".
    std::pair<std::int64_t, std::int64_t> padding() const;

    // [batch, in_channels, frames] -> [batch, out_channels, out_frames], the unpadded Conv1d over
    // frames + left + right frames.
    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const Conv1dWeights& weights) const;

private:
    StreamingConv1dConfig config_;
};

}  // namespace engine::modules
