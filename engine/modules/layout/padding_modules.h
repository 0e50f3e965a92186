#pragma once

#include <cstdint>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/module_schema.h"

// Zero and reflective padding. Constructors refuse negative (or, for Padding, non-positive) sizes.

namespace engine::modules {

struct PaddingConfig {
    std::int64_t target_frames = 1;
};

// [batch, frames, channels] -> [batch, target_frames, channels], zero frames appended, F32.
class PaddingModule {
public:
    explicit PaddingModule(PaddingConfig config);

    const PaddingConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kPaddingSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input) const;

private:
    PaddingConfig config_;
};

struct ReflectPad1dConfig {
    std::int64_t pad_left = 0;
    std::int64_t pad_right = 0;
};

// Reflects the last logical axis at both ends (the edge value itself is not repeated), F32.
class ReflectPad1dModule {
public:
    explicit ReflectPad1dModule(ReflectPad1dConfig config);

    const ReflectPad1dConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kReflectPad1dSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input) const;

private:
    ReflectPad1dConfig config_;
};

struct Pad2dConfig {
    std::int64_t pad_left = 0;  // left/right: the last axis (width)
    std::int64_t pad_right = 0;
    std::int64_t pad_top = 0;  // top/bottom: the second-to-last axis (height)
    std::int64_t pad_bottom = 0;
};

// Zero padding of [B, C, H, W]; keeps the element type.
class Pad2dModule {
public:
    explicit Pad2dModule(Pad2dConfig config);

    const Pad2dConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kPad2dSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input) const;

private:
    Pad2dConfig config_;
};

}  // namespace engine::modules
