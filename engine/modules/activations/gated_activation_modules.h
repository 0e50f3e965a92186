#pragma once

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"
#include "engine/modules/module_schema.h"

// Activations that split the last dimension [..., 2H] into two halves and return [..., H].

namespace engine::modules {

struct GLUConfig {
    bool copy_gate = false;  // make the gate half dense before the sigmoid
};

// first half * sigmoid(second half). F32 or F16 input; the result has the input's type.
class GLUModule {
public:
    explicit GLUModule(GLUConfig config) : config_(config) {}

    const GLUConfig& config() const { return config_; }
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kGLUSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input) const;

private:
    GLUConfig config_;
};

// first half * exact GELU(second half). F32 or F16 input; the result has the input's type.
class GegluModule {
public:
    const ModuleSchema* schema() const { return static_schema(); }
    static const ModuleSchema* static_schema() { return &kGEGLUSchema; }

    core::TensorValue build(core::ModuleBuildContext& context, const core::TensorValue& input) const;
};

}  // namespace engine::modules
