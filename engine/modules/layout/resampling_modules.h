#pragma once

#include <cstdint>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/module_schema.h"

// Resampling of the trailing axes to fixed sizes with ggml's interpolation.

namespace engine::modules {

struct Interpolate1dConfig {
    std::int64_t output_frames = 1;
    std::int32_t mode = 0;  // 0 nearest, 1 linear; checked at build
    bool align_corners = false;
};

// [channels, frames] or [batch, channels, frames] -> the same with output_frames frames, F32.
class Interpolate1dModule {
public:
    explicit Interpolate1dModule(Interpolate1dConfig config);

    const Interpolate1dConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kInterpolate1dSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input) const;

private:
    Interpolate1dConfig config_;
};

struct NearestUpsample2dConfig {
    std::int64_t output_height = 1;
    std::int64_t output_width = 1;
};

// [B, C, H, W] -> [B, C, output_height, output_width] by nearest neighbour, F32.
class NearestUpsample2dModule {
public:
    explicit NearestUpsample2dModule(NearestUpsample2dConfig config);

    const NearestUpsample2dConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kNearestUpsample2dSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input) const;

private:
    NearestUpsample2dConfig config_;
};

}  // namespace engine::modules
