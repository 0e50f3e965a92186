#pragma once

#include <cstdint>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/conv/conv1d_module.h"

// A kernel-1 convolution over [batch, in_channels, frames], as a Conv1d or as a Linear projection
// over the transposed frames. No schema: it serves inside larger blocks.

namespace engine::modules {

struct PointwiseConv1dConfig {
    std::int64_t in_channels = 0;
    std::int64_t out_channels = 0;
    bool use_bias = false;
    bool use_linear = false;  // lower as a Linear projection instead of a kernel-1 Conv1d
};

// Not validated: the inner Conv1d or Linear refuses bad values when built.
class PointwiseConv1dModule {
public:
    explicit PointwiseConv1dModule(PointwiseConv1dConfig config) : config_(config) {}

    const PointwiseConv1dConfig& config() const { return config_; }

    // [batch, in_channels, frames] -> [batch, out_channels, frames]. The weight is
    // [out_channels, in_channels, 1], or with use_linear also [out_channels, in_channels]; the
    // Linear lowering returns a transposed view.
    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const Conv1dWeights& weights) const;

private:
    PointwiseConv1dConfig config_;
};

}  // namespace engine::modules
