#pragma once

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/module_schema.h"

// Element-wise arithmetic over one or two operands.

namespace engine::modules {

// lhs + rhs. Without broadcast_rhs both shapes must be equal; with it rhs only has to tile lhs.
class AddModule {
public:
    bool preserve_type = false;  // record lhs's type instead of F32 (types must then match)
    bool broadcast_rhs = false;

    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kAddSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& lhs,
                            const core::TensorValue& rhs) const;
};

// lhs * rhs, F32.
class MulModule {
public:
    bool broadcast_rhs = false;
    bool inputs_as_is = false;  // skip the dense copies of non-addressable operands

    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kMulSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& lhs,
                            const core::TensorValue& rhs) const;
};

// input + residual of the same shape, F32.
class ResidualAddModule {
public:
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kResidualAddSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input,
                            const core::TensorValue& residual) const;
};

// original + (transformed - original) * channel_scale, the scale one value per last-axis channel.
class ScaledBypassModule {
public:
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kScaledBypassSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& original,
                            const core::TensorValue& transformed, const core::TensorValue& channel_scale) const;
};

struct ScaleBiasConfig {
    float scale = 1.0f;
    float bias = 0.0f;
};

// input * scale + bias; keeps the input's element type.
class ScaleBiasModule {
public:
    explicit ScaleBiasModule(ScaleBiasConfig config) : config_(config) {}

    const ScaleBiasConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kScaleBiasSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input) const;

private:
    ScaleBiasConfig config_;
};

}  // namespace engine::modules
